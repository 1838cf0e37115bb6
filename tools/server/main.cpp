#include "server/admin.h"

int main(int argc, char** argv) { return tovik::server::run_command_line(argc, argv); }

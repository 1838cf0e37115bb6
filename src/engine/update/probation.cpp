#include "engine/update/probation.h"

namespace tovik::update {

std::optional<std::string> daemon_starting(const std::string&, const std::function<void(const std::string&)>&) {
  return std::nullopt;
}

void proven() {}

}  // namespace tovik::update

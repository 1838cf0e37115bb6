// The link that opens the server's web page already signed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

// `server` without its trailing slashes, "/#/signin/" and the ticket; then,
// for a non-empty folder, "/f/", the folder percent-encoded and "/root".
// The ticket comes from the server and is encoded the same way, so that it
// can only ever be one segment of the link (a well-formed ticket, made of
// letters, digits and "-._~", is unchanged). Never fails.
std::string sign_in_url(std::string_view server, std::string_view ticket,
                        std::optional<std::string_view> folder);

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case
// hex digits.
std::string percent_encode(std::string_view bytes);

}  // namespace tovik::web

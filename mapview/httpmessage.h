// The request and response of one HTTP exchange as the routes see them: Boost.Beast messages, with
// the request's path taken out of its target (query string dropped, percent escapes decoded).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace gemftools {

struct HttpRequest {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string path;
};

struct HttpResponse {
  boost::beast::http::response<boost::beast::http::string_body> message;
  bool close = false;  // end the connection once this answer is written
};

// The path of a request target: the part before any '?', with each %XX escape decoded (an escape
// that is not two hex digits is kept as it is).
std::string targetpath(std::string_view target);

}  // namespace gemftools

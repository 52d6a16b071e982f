// The one exception of the suite: a UPnP error raised by a SOAP action handler and turned
// into a fault response by the server's SOAP layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class SoapFault : public std::runtime_error {
 public:
  SoapFault(const std::string& message, int32_t code)
      : std::runtime_error(message), message(message), code(code) {}

  std::string message;  // the errorDescription; what() gives the same text
  int32_t code;         // the errorCode
};

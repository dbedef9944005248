#pragma once
// The listening side: loopback only, one event loop.
#include <string>

#include "platform/error.h"
#include "platform/net/http_server.h"

namespace zemlo {

// Serves on 127.0.0.1 and, where the machine has it, ::1, on one event-loop
// thread (the caller's). Returns only when serving cannot start.
Status serveLoopback(const std::string& portText, http::Handler handler);

}  // namespace zemlo

#pragma once

// The edge API: ten routes over the shared state. Token checks are the
// handlers'; a route with a body also checks its token from the request's
// head, before the body is read. Their failures become ErrorResp replies in
// one place, where the route table wraps them; body rejections, 404 and 405
// are the HTTP layer's.

#include "vorlad/serve/app_state.hpp"

#include <vorla-core/http/router.hpp>

#include <string_view>

namespace vorla::edge {

// The routes in their fixed order, with the state attached.
core::Router router(AppState state);

// GET /healthz: 200 "ok".
core::Response handle_healthz();
// GET /install.sh and GET /dl/vorla: 307 to the releases host, under the base
// the configuration took from the environment at start-up.
core::Response handle_install_script(std::string_view releases_base);
core::Response handle_download(std::string_view releases_base);

}

#pragma once

// The edge API: ten routes over the shared state. Token checks are the
// handlers'; their failures become ErrorResp replies in one place, where the
// route table wraps them; body rejections, 404 and 405 are the HTTP layer's.

#include "vorlad/app_state.hpp"

#include <vorla-core/http_server.hpp>

namespace vorla::edge {

// The routes in their fixed order, with the state attached.
core::Router router(AppState state);

// GET /healthz: 200 "ok".
core::Response handle_healthz();
// GET /install.sh and GET /dl/vorla: 307 to the releases host, whose base is
// read anew for every request.
core::Response handle_install_script();
core::Response handle_download();

}

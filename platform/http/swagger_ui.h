// The files of the pinned swagger-ui-dist copy that a program serves for
// its documentation page, from one folder beside its executable (the build
// copies them there) or from the folder an environment variable names.
//
//   http::RegisterSwaggerUIAssets(router, "/api/docs/ui/assets", http::SwaggerUIDir("OSTREL_SWAGGER_UI_DIR"));
#pragma once

#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace vantri::http {

// The folder named by `env_var` when set, else "swagger-ui" beside the
// executable; "" when neither can be told.
std::string SwaggerUIDir(const char* env_var);

// A plain file name of the folder: letters, digits, '.', '-' and '_', not
// starting with '.', at most 128 bytes.
bool ValidSwaggerAssetName(std::string_view name);

// GET <prefix>/*file: only plain file names of `dir`; anything else, or a
// missing folder, answers 404.
void RegisterSwaggerUIAssets(RouterGroup& router, const std::string& prefix, std::string dir);

}  // namespace vantri::http

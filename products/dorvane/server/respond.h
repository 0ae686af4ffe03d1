// The envelope helpers under the server's own names.
#pragma once

#include "products/dorvane/envelope/envelope.h"

namespace vantri::dorvane::server {

using envelope::codeForError;
using envelope::currentUserID;
using envelope::currentUsername;
using envelope::decodeJSON;
using envelope::defaultString;
using envelope::fail;
using envelope::member;
using envelope::nowUTC;
using envelope::ok;
using envelope::okPage;
using envelope::okStatus;
using envelope::okText;
using envelope::parsePage;
using envelope::parseQueryID;
using envelope::parseTimeRange;
using envelope::parseUintParam;
using envelope::requestIDFromContext;
using envelope::statusToCode;
using envelope::strconvUint;

}  // namespace vantri::dorvane::server

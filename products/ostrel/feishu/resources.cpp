/*
 * Asks the Feishu API for user names, chat names, chat members and message files, and turns a
 * rich-text post into text parts and images. Names and member lists go through caches that share
 * cacheMu, which is held for the cache access and released before a request goes out. A name that
 * can't be resolved falls back to its id, while downloads and member fetches return errors. The
 * post walk builds on both sides: it looks up mentioned people and downloads images as it meets
 * them.
 */
#include "products/ostrel/feishu/resources.h"

#include <fmt/format.h>

#include <set>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {

// Ids that may go into a path as they are: ASCII letters, digits, "-", "_".
bool isPlainID(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    // Bytes of 0x80 and above fall in none of these ranges, whether char is signed or not, so an
    // id with non-ASCII text is refused.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Null for a missing key and for a value that is no object, so lookups can be chained without
// checks. The pointer leads into obj and is valid only as long as obj is; a JSON null gives a
// pointer, not nullptr.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One get-message-resource call: the bytes, or the error texts of `what`
// ("image" or "resource").
Result<std::string> fetchResource(const OpenClient& client, const std::string& name, const std::string& what,
                                  const std::string& message_id, const std::string& key, const std::string& type) {
  APIRequest req{.method = "GET",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) + "/resources/" +
                         escapePathSegment(key),
                 .query = {{"type", type}},
                 .download = true,
                 .maxBody = kMaxResourceBytes};
  auto res = client.Do(ctx::Background(), req);
  if (!res) return Fail(WrapText(fmt::format("{}: {} API: {}", name, what, ErrorText(res.error())), res.error()));
  // A JSON reply to a download holds an answer of the API, not the file. Its error code is
  // reported first because it comes with a message; JSON with code 0 and status 200 ends as "nil
  // file body", and a 404 without JSON as "HTTP status 404".
  if (res->json && res->code != 0) return Fail(NewError(fmt::format("{}: {} API code={} msg={}", name, what, res->code, res->msg)));
  if (res->json || res->status < 200 || res->status > 299) {
    if (res->status < 200 || res->status > 299) {
      return Fail(NewError(fmt::format("{}: {} API: HTTP status {}", name, what, res->status)));
    }
    return Fail(NewError(fmt::format("{}: {} API returned nil file body", name, what)));
  }
  // A capped body is only the start of the file, so it is an error and not a shorter result.
  if (res->capped) {
    return Fail(NewError(fmt::format("{}: read {}: larger than {} bytes", name, what, kMaxResourceBytes)));
  }
  return std::move(res->raw);
}

}  // namespace

// Cache first, then the API, then the id itself. Failures are not cached, so a later call asks
// again.
std::string Platform::resolveUserName(const std::string& open_id) {
  // Other ids come back unchanged without a request; the path below relies on this, as it takes
  // the id unescaped.
  if (!isPlainID(open_id)) return open_id;
  {
    // The lock ends with this block. Two threads that miss together both send the request, and the
    // later one overwrites the entry.
    std::lock_guard lock(cacheMu);
    if (auto it = userNameCache.find(open_id); it != userNameCache.end()) return it->second;
  }
  APIRequest req{.method = "GET", .path = "/open-apis/contact/v3/users/" + open_id, .query = {{"user_id_type", "open_id"}}};
  auto res = client->Do(ctx::Background(), req);
  if (!res) {
    log::Debug(platformName + ": resolve user name failed", {{"open_id", open_id}, {"error", ErrorText(res.error())}});
    return open_id;
  }
  const Json* user = member(res->data, "user");
  const Json* name = user ? member(*user, "name") : nullptr;
  if (res->code == 0 && name && name->is_string()) {
    std::string n = name->get<std::string>();
    std::lock_guard lock(cacheMu);
    userNameCache[open_id] = n;
    return n;
  }
  log::Debug(platformName + ": resolve user name: no data", {{"open_id", open_id}, {"code", res->code}});
  return open_id;
}

std::map<std::string, std::string> Platform::resolveUserNames(const std::vector<std::string>& open_ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : open_ids) {
    // The check also spares a second request for a repeated id whose lookup failed, which the
    // cache would not.
    if (!out.contains(id)) out[id] = resolveUserName(id);
  }
  return out;
}

std::string Platform::resolveChatName(const std::string& chat_id) {
  if (chat_id.empty()) return "";
  {
    std::lock_guard lock(cacheMu);
    if (auto it = chatNameCache.find(chat_id); it != chatNameCache.end()) return it->second;
  }
  APIRequest req{.method = "GET", .path = "/open-apis/im/v1/chats/" + escapePathSegment(chat_id)};
  auto res = client->Do(ctx::Background(), req);
  if (!res) {
    log::Debug(platformName + ": resolve chat name failed", {{"chat_id", chat_id}, {"error", ErrorText(res.error())}});
    return chat_id;
  }
  const Json* name = member(res->data, "name");
  if (res->code == 0 && name && name->is_string()) {
    std::string n = name->get<std::string>();
    // An empty name is neither cached nor returned; the id stands in and the next call asks again.
    if (n.empty()) return chat_id;
    std::lock_guard lock(cacheMu);
    chatNameCache[chat_id] = n;
    return n;
  }
  log::Debug(platformName + ": resolve chat name: no data", {{"chat_id", chat_id}, {"code", res->code}});
  return chat_id;
}

// Maps display names to open ids; an empty id marks a name that several people share, so callers
// must check for it. It fails only without a client or a token.
Result<std::map<std::string, std::string>> Platform::fetchChatMembers(const ctx::Context& c, const std::string& chat_id) {
  if (!client) return Fail(NewError(platformName + ": client not initialized"));
  // One limit of ten seconds covers the token and all pages together, since lc is passed to each
  // request.
  ctx::Context lc = c.WithTimeout(std::chrono::seconds(10));
  auto token = fetchFreshTenantAccessToken(lc);
  if (!token) {
    return Fail(WrapText(platformName + ": fetch tenant token for chat members: " + ErrorText(token.error()), token.error()));
  }
  std::map<std::string, std::string> members;
  std::string page_token;
  std::set<std::string> listed;  // page tokens asked for
  while (true) {
    APIRequest req{.method = "GET",
                   .path = "/open-apis/im/v1/chats/" + escapePathSegment(chat_id) + "/members",
                   .query = {{"member_id_type", "open_id"}, {"page_size", "100"}}};
    if (!page_token.empty()) req.query.emplace_back("page_token", page_token);
    auto res = client->Do(lc, req, {.tenantAccessToken = *token});
    std::string page_error;
    if (!res) {
      page_error = ErrorText(res.error());
    } else if (res->code != 0) {
      page_error = fmt::format("code={} msg={}", res->code, res->msg);
    }
    // A failed page ends the listing, and the names of the pages before it are still returned as a
    // success.
    if (!page_error.empty()) {
      log::Debug(platformName + ": fetch chat members page error", {{"chat_id", chat_id}, {"error", page_error}});
      break;
    }
    if (const Json* items = member(res->data, "items"); items && items->is_array()) {
      for (const Json& m : *items) {
        std::string name = jsonText(m, "name"), id = jsonText(m, "member_id");
        if (name.empty() || id.empty()) continue;
        // Two people of one name are ambiguous; one person met again is not.
        auto [it, fresh] = members.emplace(name, id);
        // "Ann" with ou_1 and then ou_2 is left with "". A third Ann can't fill it again: the name
        // is already in the map and no id that gets here is empty.
        if (!fresh && it->second != id) it->second.clear();
      }
    }
    const Json* more = member(res->data, "has_more");
    std::string next = jsonText(res->data, "page_token");
    // A page that names no new page ends the listing, as does one that
    // leads back to a page already asked for.
    if (!more || !more->is_boolean() || !more->get<bool>() || next.empty() || !listed.insert(next).second) break;
    page_token = next;
  }
  return members;
}

// Serves an entry younger than the cache time, else fetches a new list. When that fetch fails the
// result is none, even if an expired entry is still there.
std::optional<std::map<std::string, std::string>> Platform::getChatMembers(const ctx::Context& c,
                                                                          const std::string& chat_id) {
  {
    std::lock_guard lock(cacheMu);
    if (auto it = chatMemberCache.find(chat_id); it != chatMemberCache.end() && now() - it->second.fetchedAt < kChatMemberCacheTTL) {
      return it->second.members;
    }
  }
  auto members = fetchChatMembers(c, chat_id);
  if (!members) {
    log::Debug(platformName + ": fetch chat members failed", {{"chat_id", chat_id}, {"error", ErrorText(members.error())}});
    return std::nullopt;
  }
  // A listing that the caller's end cut short is not kept for others.
  if (c.Done()) return *members;
  std::lock_guard lock(cacheMu);
  chatMemberCache[chat_id] = chatMemberEntry{*members, now()};
  return *members;
}

Result<std::pair<std::string, std::string>> Platform::downloadImage(const std::string& message_id,
                                                                    const std::string& image_key) {
  VT_TRY(std::string bytes, fetchResource(*client, platformName, "image", message_id, image_key, "image"));
  std::string mime = sniffImageMime(bytes);
  // Size and type are logged before the moves below empty both strings.
  log::Debug(platformName + ": downloaded image", {{"key", image_key}, {"size", bytes.size()}, {"mime", mime}});
  return std::pair{std::move(bytes), std::move(mime)};
}

Result<std::string> Platform::downloadResource(const std::string& message_id, const std::string& file_key,
                                               const std::string& resource_type) {
  VT_TRY(std::string bytes, fetchResource(*client, platformName, "resource", message_id, file_key, resource_type));
  log::Debug(platformName + ": downloaded resource", {{"key", file_key}, {"type", resource_type}, {"size", bytes.size()}});
  return bytes;
}

// Content that can't be decoded gives two empty lists, the same as an empty post; only the log
// tells them apart.
std::pair<std::vector<std::string>, std::vector<core::ImageAttachment>> Platform::parsePostContent(
    const std::string& message_id, const std::string& content) {
  auto block = decodePostContent(content);
  if (!block) {
    log::Error(platformName + ": failed to parse post content", {{"raw", content}});
    return {};
  }
  return extractPostParts(message_id, *block);
}

// Text parts keep the order of the post, but line ends are not marked and images go to a list of
// their own, so an image's place in the text is lost.
std::pair<std::vector<std::string>, std::vector<core::ImageAttachment>> Platform::extractPostParts(
    const std::string& message_id, const postLang& block) {
  std::vector<std::string> parts;
  std::vector<core::ImageAttachment> images;
  if (!block.title.empty()) parts.push_back(block.title);
  const std::string bot = getBotOpenID();
  // A key or person that repeats within the post is fetched once.
  std::set<std::string> image_keys;
  std::map<std::string, std::string> names;
  for (const auto& line : block.content) {
    for (const postElement& e : line) {
      if (e.tag == "text" || e.tag == "markdown") {
        if (!e.text.empty()) parts.push_back(e.text);
      } else if (e.tag == "a") {
        if (!e.text.empty()) parts.push_back(e.href.empty() ? e.text : fmt::format("[{}]({})", e.text, e.href));
      } else if (e.tag == "at") {
        // Mentions of the bot itself are left out. With an unknown bot id the test is skipped;
        // otherwise an element without a user id would match the empty string.
        if (!bot.empty() && e.user_id == bot) continue;
        if (e.user_id == "all") {
          parts.push_back("@all");
        } else if (!e.user_name.empty()) {
          // A name sent with the post is used as it is and saves the request that a bare id needs.
          parts.push_back("@" + e.user_name);
        } else if (!e.user_id.empty()) {
          auto it = names.find(e.user_id);
          if (it == names.end()) it = names.emplace(e.user_id, resolveUserName(e.user_id)).first;
          parts.push_back("@" + it->second);
        }
      } else if (e.tag == "img") {
        // The key is noted before the download, so an image that failed is not tried again when it
        // repeats.
        if (e.image_key.empty() || !image_keys.insert(e.image_key).second) continue;
        auto img = downloadImage(message_id, e.image_key);
        if (!img) {
          log::Error(platformName + ": download post image failed", {{"error", ErrorText(img.error())}, {"key", e.image_key}});
          continue;
        }
        // The download gives bytes first and type second; the attachment takes them the other way
        // round.
        images.push_back({img->second, std::move(img->first), ""});
      } else if (e.tag == "code_block") {
        if (!e.text.empty()) parts.push_back("```" + e.language + "\n" + e.text + "\n```");
      }
    }
  }
  return {std::move(parts), std::move(images)};
}

}  // namespace vantri::ostrel::feishu

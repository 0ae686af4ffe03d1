#include "products/ostrel/feishu/tool_display.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu {
namespace {

TEST(ToolDisplay, Table) {
  struct Case {
    std::string name, detail, title, icon, want_detail;
  } cases[] = {
      {"exec_command", R"({"cmd":"git status --short"})", "Git", "code_outlined", "git status --short"},
      {"functions.shell", R"({"command":"ls -la src | grep main"})", "Search text", "doc-search_outlined",
       "ls -la src | grep main"},
      {"functions.shell", R"({"command":"ls -la src"})", "Inspect files", "file-link-text_outlined", "ls -la src"},
      {"TodoWrite", "", "Check", "list-check_outlined", ""},
      {"runner", "do it", "Run command", "command_outlined", "do it"},
      {"runner", "run command make test", "Build", "codeblock_outlined", "make test"},
      {"mcp__github__create_issue", "", "MCP tool", "code_outlined", ""},
      {"fancy-tool_name", "x", "Fancy Tool Name", "app-default_outlined", "x"},
      {"HTTP_get", "", "HTTP Get", "app-default_outlined", ""},
      {"", "", "Tool", "app-default_outlined", ""},
      {"  ", "", "Tool", "app-default_outlined", ""},
      {"Read", R"({"file_path":"/home/a/skills/pdf/SKILL.md"})", "Skill Read", "file-link-text_outlined",
       "/home/a/skills/pdf/SKILL.md"},
      {"Read", R"({"file_path":"/home/a/docs/x.md"})", "Read", "file-link-text_outlined", "/home/a/docs/x.md"},
      {"Read", "Read file docs/guide.md", "Read", "file-link-text_outlined", "docs/guide.md"},
      {"grep", R"({"pattern":"TODO","path":"src"})", "Search text", "doc-search_outlined", "TODO in src"},
      {"grep", R"({"pattern":"TODO","path":"src","glob":"*.cpp"})", "Search text", "doc-search_outlined",
       "TODO in *.cpp"},
      // No pattern: the summary rules take the first quoted text.
      {"grep", R"({"path":"src"})", "Search text", "doc-search_outlined", "path"},
      {"WebFetch", "fetch web page from https://bob:pw@example.com/a?b=1&api_key=s3&x_token=t#frag", "Fetch web page",
       "language_outlined", "https://example.com/a?api_key=%5Bredacted%5D&b=1"},
      {"fetch", "https://example.com/a?z=1&a=%2F&Access-Key=k2", "Fetch web page", "language_outlined",
       "https://example.com/a?Access-Key=%5Bredacted%5D&a=%2F&z=1"},
      {"fetch", "https://u:p@example.com/a?z=1&a=%2f#top", "Fetch web page", "language_outlined",
       "https://example.com/a?a=%2F&z=1#top"},
      {"web_fetch", R"({"url":"https://example.com/p?q=a+b&Session-Id=9"})", "Fetch web page", "language_outlined",
       "https://example.com/p?Session-Id=%5Bredacted%5D&q=a+b"},
      {"bash", R"({"cmd":"GITHUB_TOKEN=ghp_abc password='p w' api_key=\"k\" gh pr list"})", "Run command",
       "command_outlined",
       "GITHUB_TOKEN=[redacted] password=[redacted] api_key=[redacted] gh pr list"},
      {"bash", R"({"cmd":"curl -H 'Authorization: Bearer abc.def' https://x"})", "Network", "cloud_outlined",
       "curl -H 'Authorization: Bearer [redacted]' https://x"},
      {"bash", "\"echo hi\"", "Run command", "command_outlined", "echo hi"},
      {"bash", "'echo hi'", "Run command", "command_outlined", "echo hi"},
      {"bash", "\"echo hi", "Run command", "command_outlined", "\"echo hi"},
      {"web_search", "\"vantri docs\"", "Search web", "search_outlined", "vantri docs"},
      {"web_search", "search web for cheap flights", "Search web", "search_outlined", "cheap flights"},
      {"skill", R"({"skill":"pdf-tools_v2"})", "Load skill", "app-default_outlined", "pdf tools v2"},
      {"Bash", "gh", "GitHub", "cloud_outlined", "gh"},
      {"Bash", "github", "Run command", "command_outlined", "github"},
      {"write_stdin", R"({"chars":"y"})", "Command I/O", "keyboard_outlined", "y"},
      {"edit", "- `Edit file src/a.cpp`", "Edit", "edit_outlined", "src/a.cpp"},
      {"agent", R"(note {"task":"review the diff"})", "Run sub-agent", "robot_outlined", "review the diff"},
      {"mcp", R"({"tool":7.5})", "MCP tool", "code_outlined", "7.5"},
      {"Browser", "visit https://u:p@example.org/x", "Browser", "browser-mac_outlined", "https://example.org/x"},
      {"Bash", R"({"command":"git push https://ci:s3cr3t@git.example.com/r.git"})", "Git", "code_outlined",
       "git push https://git.example.com/r.git"},
  };
  for (const auto& c : cases) {
    auto d = buildToolDisplay(c.name, c.detail);
    EXPECT_EQ(d.Title, c.title) << c.name << " / " << c.detail;
    EXPECT_EQ(d.IconToken, c.icon) << c.name << " / " << c.detail;
    EXPECT_EQ(d.Detail, c.want_detail) << c.name << " / " << c.detail;
  }
}

TEST(ToolDisplay, CommandRules) {
  struct Case {
    std::string cmd, title;
  } cases[] = {
      {"git", "Git"},
      {"git log", "Git"},
      {"gitk", ""},
      {"gh", "GitHub"},
      {"github", ""},
      {"tv-courier send", "tv-courier"},
      {"go test ./...", "Run tests"},
      {"swift test", "Run tests"},
      {"pytest -q", "Run tests"},
      {"make test", "Build"},
      {"cargo build", "Build"},
      {"ps aux", "Inspect process"},
      {"rg foo", "Search text"},
      {"cat a | rg x", "Search text"},
      {"ls", ""},
      {"ls;", "Inspect files"},
      {"ls && pwd", "Inspect files"},
      {"lsof -i", "Inspect process"},
      {"pwd", "Inspect files"},
      {"wget x", "Network"},
      {"rm -rf b", "File operation"},
      {"sleep 1", "Wait"},
      {"osascript -e \"delay 2\"", "Wait"},
      {"  'GIT STATUS'  ", "Git"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = classifyCommandToolDetail(c.cmd);
    EXPECT_EQ(r ? r->first : "", c.title) << c.cmd;
  }
}

TEST(ToolDisplay, ExactAliasBeatsEarlierPrefix) {
  // "search_tools" begins with the alias "search" of a later row only by prefix; its own row wins.
  EXPECT_EQ(resolveToolDescriptor("search_tools")->Title, "Search tools");
  // "open_file" has no exact alias; the prefix pass finds "open" of "Read" first.
  EXPECT_EQ(resolveToolDescriptor("open_file")->Title, "Read");
  EXPECT_EQ(resolveToolDescriptor("Web-Fetch")->Title, "Fetch web page");
  EXPECT_EQ(resolveToolDescriptor("zzz"), nullptr);
  EXPECT_EQ(toolNameDisplayVariants(" A.B:C/D "), (std::vector<std::string>{"a.b:c/d", "b:c/d", "c/d", "d"}));
  EXPECT_EQ(toolNameDisplayVariants("a."), (std::vector<std::string>{"a."}));
}

TEST(ToolDisplay, SecretRedaction) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"DB_PASSWORD=hunter2 ok", "DB_PASSWORD=[redacted] ok"},
      {"token=abc", "token=[redacted]"},
      {"X-API-KEY=1", "X-API-KEY=[redacted]"},
      {"client-secret='a b' next", "client-secret=[redacted] next"},
      {"user=bob", "user=bob"},
      {"PASSWORD = x", "PASSWORD = x"},
      {"authorization: token abc", "authorization: token [redacted]"},
      {"Authorization:Basic dXNlcg==", "Authorization:Basic [redacted]"},
      {"Authorization: Bearer ab\vcd x", "Authorization: Bearer [redacted] x"},
      {"a token=1 b Token=2", "a token=[redacted] b Token=[redacted]"},
      // A URL's user information is a credential in any detail, not only in a fetched URL.
      {"git clone https://bob:ghp_x1@github.com/a/b.git", "git clone https://github.com/a/b.git"},
      {"curl 'http://u@h:8080/p?q=1' -o x@y", "curl 'http://h:8080/p?q=1' -o x@y"},
      {"mail bob@example.com https://h/a@b", "mail bob@example.com https://h/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactInlineSecrets(c.in), c.want) << c.in;
  // A URL that does not parse is cleaned by the generic rule.
  EXPECT_EQ(sanitizeURLText("from not a url token=1"), "not a url token=[redacted]");
  EXPECT_EQ(sanitizeURLText("https://h:port/x?password=1"), "https://h:port/x?password=[redacted]");
  EXPECT_EQ(sanitizeURLText("https://h/x?"), "https://h/x");
}

TEST(ToolDisplay, ThinkingVerb) {
  EXPECT_EQ(thinkingVerbAt(0), "Churning...");
  EXPECT_EQ(thinkingVerbAt(1), "Dovuzira...");
  EXPECT_EQ(thinkingVerbAt(60), "Wrangling...");
  EXPECT_EQ(thinkingVerbAt(61), "Churning...");
  const std::string v = pickThinkingVerb();
  ASSERT_GT(v.size(), 3u);
  EXPECT_NE(std::find(thinkingVerbs.begin(), thinkingVerbs.end(), v.substr(0, v.size() - 3)), thinkingVerbs.end());
}

}  // namespace
}  // namespace vantri::ostrel::feishu

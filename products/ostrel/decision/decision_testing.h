// Fakes of the answer pipeline's collaborators for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/migrate.h"
#include "products/ostrel/decision/service.h"
#include "testing/testdb.h"

namespace vantri::ostrel::decision::testing {

// Answers each prompt with the next scripted reply (an empty optional is a
// failed call); without one, `fallback` decides.
class ScriptedLLM final : public llm::LLMService {
 public:
  // With no replies pushed, GenerateText answers an empty JSON object. A test can replace this
  // function to choose the reply from the prompt.
  std::function<Result<std::string>(const std::string& prompt)> fallback = [](const std::string&) {
    return Result<std::string>(std::string("{}"));
  };

  // Replies are used in the order pushed, one for each GenerateText call. Pushing std::nullopt
  // scripts one failed call: after Push("a") and Push(std::nullopt), the first call answers "a",
  // the second fails and the third goes to fallback.
  void Push(std::optional<std::string> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy made under the lock, so a test can read it while other threads still call the
  // model. Entry i belongs to the same call as entry i of Tasks().
  std::vector<std::string> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<std::string> Tasks() const {
    std::lock_guard lock(mu_);
    return tasks_;
  }

  // Fails on every call, so code that asks for embeddings takes its error path.
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return Fail(NewError("no embedding"));
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    // The two levels tell apart two cases: an empty outer optional means that nothing was
    // scripted, and an empty inner one means a scripted failure.
    std::optional<std::optional<std::string>> next;
    {
      // The lock ends with this block, before fallback runs. A fallback may therefore call Push or
      // Prompts itself, which would deadlock on this non-recursive mutex if it were still held.
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      tasks_.push_back(task);
      if (!replies_.empty()) {
        next = replies_.front();
        replies_.pop_front();
      }
    }
    if (!next) return fallback(prompt);
    if (!*next) return Fail(NewError("model down"));
    return **next;
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("unused"));
  }

 private:
  // Mutable so that the const readers can lock it. It guards the three containers below but not
  // fallback, which should be set before the calls begin.
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> replies_;
  std::vector<std::string> prompts_, tasks_;
};

// Builds a document with just the four fields the tests vary. The others keep the defaults of
// RAGDocument.
inline nlq::RAGDocument Doc(std::string channel, std::string content, double score, std::string table = "") {
  nlq::RAGDocument d;
  d.Channel = std::move(channel);
  d.Content = std::move(content);
  d.Score = score;
  d.TableName = std::move(table);
  return d;
}

inline nlq::RAGMultiResult Docs(std::vector<nlq::RAGDocument> docs) {
  nlq::RAGMultiResult r;
  r.Documents = std::move(docs);
  return r;
}

// Answers the same preset result to each query and records the queries. It has no lock, so a test
// should read queries only after the pipeline has finished.
class FakeRetriever final : public Retriever {
 public:
  Result<nlq::RAGMultiResult> result = nlq::RAGMultiResult{};
  std::vector<std::string> queries;
  Result<nlq::RAGMultiResult> RetrieveMulti(const ctx::Context&, const std::string& query, const std::string&,
                                            int top_k) override {
    queries.push_back(query);
    // Pins the caller's contract: the pipeline passes 0 and leaves the number of documents to the
    // retriever. A different value fails the test but still gets the result.
    EXPECT_EQ(top_k, 0);
    return result;
  }
};

class FakeEntities final : public EntityLookup {
 public:
  Result<std::vector<EntityHit>> hits = std::vector<EntityHit>{};
  Result<std::vector<EntityHit>> LookupEntities(const ctx::Context&, const std::string&, int limit) override {
    // The pipeline is expected to ask for ten entities. Changing that number there means changing
    // it here too.
    EXPECT_EQ(limit, 10);
    return hits;
  }
};

class FakeNLQ final : public NLQRunner {
 public:
  Result<NLQResult> result = NLQResult{};
  std::vector<std::pair<std::string, std::string>> calls;  // question, data source
  Result<NLQResult> RunNLQ(const ctx::Context&, const std::string& q, const std::string& ds) override {
    calls.emplace_back(q, ds);
    return result;
  }
};

// The order of the members matters, because LogEventRef fills this struct by position. Swapping
// two of the strings would still compile and mix up the recorded values.
struct AuditEvent {
  std::string user, event, ref_type, ref_id, step;
  Json details;
  std::string result;
};

class FakeAudit final : public AuditRecorder {
 public:
  std::vector<AuditEvent> events;
  // While true, each call fails and nothing is added to events, which lets a test see how the
  // pipeline behaves when the audit cannot be written.
  bool fail = false;
  Status LogEventRef(const ctx::Context&, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    if (fail) return Fail(NewError("audit down"));
    events.push_back({user_id, event_type, ref_type, ref_id, step_type, details, result});
    return {};
  }
};

// A fresh SQLite database with the package's tables.
inline vantri::testing::TestDB TempDB() {
  auto tdb = vantri::testing::TempSQLite();
  EXPECT_TRUE(tdb);
  return std::move(*tdb);
}

}  // namespace vantri::ostrel::decision::testing

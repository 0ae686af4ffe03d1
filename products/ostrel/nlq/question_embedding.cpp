/*
 * Shares one embedding call between the parts of a question that ask for the same texts. The first
 * caller puts a future in the memo and makes the call; callers that arrive meanwhile wait on that
 * future without holding the lock.
 */
#include "products/ostrel/nlq/question_embedding.h"

#include <future>
#include <map>
#include <mutex>
#include <utility>

namespace vantri::ostrel::nlq {

namespace {

constexpr std::string_view kQuestionEmbeddingKey = "nlq.question_embedding";

using Vectors = Result<std::vector<llm::Vector>>;

struct Memo {
  std::mutex mu;
  // By service and texts: the call in flight or done.
  std::map<std::pair<const llm::EmbeddingService*, std::vector<std::string>>, std::shared_future<Vectors>> calls;
};

}  // namespace

ctx::Context QuestionEmbedding::Attach(const ctx::Context& c) {
  return c.WithValue(std::string(kQuestionEmbeddingKey), std::make_shared<Memo>());
}

Vectors QuestionEmbedding::Embed(const ctx::Context& c, const std::vector<std::string>& texts) const {
  const auto* memo = c.ValueAs<std::shared_ptr<Memo>>(kQuestionEmbeddingKey);
  if (!memo || !*memo) return base_->Embed(c, texts);
  Memo& m = **memo;
  // The service pointer is part of the key, so wrappers over different services can share a memo
  // without mixing their vectors.
  auto key = std::make_pair(static_cast<const llm::EmbeddingService*>(base_.get()), texts);
  std::promise<Vectors> mine;
  std::shared_future<Vectors> theirs;
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.calls.find(key); it != m.calls.end()) {
      theirs = it->second;
    } else {
      m.calls.emplace(key, mine.get_future().share());
    }
  }
  if (theirs.valid()) {
    Vectors got = theirs.get();
    if (got) return got;
    return base_->Embed(c, texts);  // that call failed: ask again
  }
  auto forget = [&] {
    std::lock_guard lock(m.mu);
    m.calls.erase(key);
  };
  try {
    Vectors got = base_->Embed(c, texts);
    // The entry goes before the promise is set: once waiters learn of the failure, a new caller no
    // longer finds this call and starts its own.
    if (!got) forget();
    mine.set_value(got);
    return got;
  } catch (...) {
    forget();
    mine.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace vantri::ostrel::nlq

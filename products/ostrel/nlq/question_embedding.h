// The embeddings as one question asks for them: its retrieval channels
// embed the same question text (the metadata channel and the knowledge
// search), so within a question each distinct list of texts goes to the
// embedding service once and the other channels get the same vectors. A
// failed call is not kept: a later caller asks again. Outside a question
// (no memo in the context) every call goes to the service.
//
//   auto shared = std::make_shared<QuestionEmbedding>(service);   // at start-up
//   const ctx::Context q = QuestionEmbedding::Attach(c);           // per question
//   shared->Embed(q, {"各城市的销售额"});                             // asks the service
//   shared->Embed(q, {"各城市的销售额"});                             // the same vectors
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/llm/embedding.h"

namespace vantri::ostrel::nlq {

class QuestionEmbedding final : public llm::EmbeddingService {
 public:
  explicit QuestionEmbedding(std::shared_ptr<llm::EmbeddingService> base) : base_(std::move(base)) {}

  // The context of one question, with an empty memo.
  static ctx::Context Attach(const ctx::Context& c);

  bool Available() const override { return base_->Available(); }
  Result<std::vector<llm::Vector>> Embed(const ctx::Context& c, const std::vector<std::string>& texts) const override;
  std::string Model() const override { return base_->Model(); }

 private:
  std::shared_ptr<llm::EmbeddingService> base_;
};

}  // namespace vantri::ostrel::nlq

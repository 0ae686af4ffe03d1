/*
 * Exercises document extraction against a database, with fakes standing for the model and for the
 * source of chunk texts. The plain tests call the pure helpers for prompt, parsing, types and
 * matching directly, while the parameterized ones run once per database dialect. In those, a test
 * fills chunk texts and canned answers, starts a run through the service, then reads entity,
 * relation and run rows back to compare them. The fake model finds its answer by cutting the chunk
 * text out of the prompt, so the prompt layout and the lookup have to agree. Later tests cover
 * races, restarts, reviews during a run and cancellation.
 */
#include "products/ostrel/entityextract/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/task/task.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "testing/poll.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::ostrel::entityextract {
namespace {

using namespace std::chrono_literals;

// Answers each prompt through `answer`; records every prompt and task.
class FuncLLM : public llm::LLMService {
 public:
  using Answer = std::function<Result<std::string>(const std::string& prompt)>;
  explicit FuncLLM(Answer a) : answer_(std::move(a)) {}
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return Fail(NewError("no embeddings"));
  }
  // Both lists are appended under one lock, so prompts[i] and tasks[i] belong to the same call
  // even when several runs use the model at once.
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    {
      std::lock_guard lock(mu);
      prompts.push_back(prompt);
      tasks.push_back(task);
    }
    // Called after the lock is released, so answers can overlap and a slow one does not hold up
    // the recording of others. An answer that touches shared state has to guard it itself.
    return answer_(prompt);
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("unused"));
  }
  std::mutex mu;
  std::vector<std::string> prompts, tasks;

 private:
  Answer answer_;
};

// The chunk texts of each document; a chunk's answer is looked up by the
// text between <content> and </content> of the prompt.
class MapChunks : public ChunkReader {
 public:
  Result<std::vector<knowledge::DocNode>> ListChunkNodes(const ctx::Context&, uint64_t doc_id) override {
    std::vector<knowledge::DocNode> out;
    // An id with no entry reads as a document without chunks, because operator[] adds an empty
    // list. A test with parallel runs sets the entry before it starts them, so that this line then
    // only looks up and does not change the map.
    for (const auto& t : docs[doc_id]) {
      knowledge::DocNode n;
      n.Content = t;
      out.push_back(std::move(n));
    }
    return out;
  }
  std::map<uint64_t, std::vector<std::string>> docs;
};

// The 10 is the length of the opening tag plus its newline. For "<content>\nc0\n</content>", a is
// 0 and b is 12, which gives substr(10, 2), "c0". The closing tag is searched from the end, so a
// retry prompt with a sentence added after it still yields the same chunk.
std::string chunkOf(const std::string& prompt) {
  auto a = prompt.find("<content>\n"), b = prompt.rfind("\n</content>");
  return prompt.substr(a + 10, b - a - 10);
}

// Gives each test a service without a task manager, so a run is finished when ExtractDocument
// returns. The service shares llm and chunks with the fixture, which lets a test change texts and
// answers between runs and count the model calls afterwards.
class EntityExtractTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // GTEST_SKIP and ASSERT failures in the base SetUp only leave that function, so without this
    // check the code below would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The chunk nodes get their table here because MatchEntityHits reads chunk text from the
    // database and not through the chunk reader.
    ASSERT_TRUE(db::Migrate<knowledge::DocNode>(ctx, db));
    // Three outcomes by chunk text: no entry gives a valid answer with empty lists, an empty
    // string gives a failed call, and anything else is returned as it stands. The lock is needed
    // because FuncLLM calls this outside its own.
    llm = std::make_shared<FuncLLM>([this](const std::string& prompt) -> Result<std::string> {
      std::lock_guard lock(answers_mu);
      auto it = answers.find(chunkOf(prompt));
      if (it == answers.end()) return std::string(R"({"entities":[],"relations":[]})");
      if (it->second.empty()) return Fail(NewError("model down"));
      return it->second;
    });
    chunks = std::make_shared<MapChunks>();
    svc = NewService(db, llm, std::nullopt, {WithChunkReader(chunks)});
  }
  Result<ExtractResult> Extract(const std::string& doc) { return svc->ExtractDocument(ctx, doc, "u1"); }
  // The fixed order lets tests address rows by index: chunk first, then name.
  std::vector<OieEntity> Entities(const std::string& doc) {
    auto rows = db::Find<OieEntity>(ctx, db, "doc_id = ?", {doc}, {.order_by = "chunk_index ASC, name ASC"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<OieEntity>{};
  }
  // Sorted by predicate, not by the order in the answer, so expected indexes follow the predicate
  // text.
  std::vector<OieRelation> Relations(const std::string& doc) {
    auto rows = db::Find<OieRelation>(ctx, db, "doc_id = ?", {doc}, {.order_by = "predicate ASC"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<OieRelation>{};
  }
  // Writes a row straight to the table, past the extraction and its clean-up, so a test can set
  // any status, confidence or chunk index.
  OieEntity Put(const std::string& doc, const std::string& name, double confidence, const std::string& status = "auto",
                const std::string& aliases = "[]", int64_t chunk = 0, const std::string& mention = "") {
    OieEntity e;
    e.ID = util::NewUUID();
    e.DocID = doc;
    e.Name = name;
    e.Type = "org";
    e.Confidence = confidence;
    e.Status = status;
    e.Aliases = aliases;
    e.ChunkIndex = chunk;
    e.Mention = mention;
    EXPECT_TRUE(db::Insert(ctx, db, e));
    return e;
  }

  std::mutex answers_mu;
  std::map<std::string, std::string> answers;  // chunk text -> answer ("" fails the call)
  std::shared_ptr<FuncLLM> llm;
  std::shared_ptr<MapChunks> chunks;
  std::shared_ptr<Service> svc;
};

// The chunk text contains a literal {types}. It has to come through unchanged, so the type list
// must not be substituted into text that came from the document.
TEST(EntityExtractPrompt, ExactTextWithTypesAndContent) {
  const std::string want =
      "你是知识图谱构建专家。请从以下文档片段中抽取实体与语义关系。\n"
      "\n"
      "输出要求（严格遵守）：\n"
      "1. 只输出一个 JSON 对象，禁止任何解释、前后缀或 markdown 代码块围栏。\n"
      "2. JSON 结构固定为：\n"
      "{\"entities\":[{\"name\":\"实体名\",\"type\":\"<类型>\",\"aliases\":[\"别名\"],\"attributes\":{\"属性名\":\"属性值\"},"
      "\"mention\":\"实体出现的原文片段\"}],\"relations\":[{\"subject\":\"主语实体名\",\"predicate\":\"关系谓词\",\"object\":"
      "\"宾语实体名或原文短语\"}]}\n"
      "3. type 只能取以下值之一：person/org/product/metric/term/other。\n"
      "4. relations.subject 必须是 entities 中已抽取的实体名；object 优先使用实体名，无法对应任何实体时使用原文短语。\n"
      "5. 只抽取片段中有明确依据的信息，不确定的不输出；没有可抽取内容时输出 {\"entities\":[],\"relations\":[]}。\n"
      "6. aliases 抽取同义称呼（缩写/英文名/曾用名）；attributes 抽取确定性属性（职位/时间/数量等），无则留空对象。\n"
      "\n"
      "文档片段：\n"
      "<content>\n"
      "a {types} b\n"
      "</content>";
  EXPECT_EQ(buildExtractPrompt(DefaultEntityTypes(), "a {types} b"), want);
  EXPECT_EQ(std::string(kRetrySentence),
            "上一次输出不是合法 JSON。请重新输出：只输出 JSON 本体（以 { 开头、以 } 结尾），不要包含任何解释文字或 "
            "markdown 代码块围栏。");
}

TEST(EntityExtractParse, AnswersThatParseAndThatDoNot) {
  struct Case {
    std::string answer;
    bool ok;
    size_t entities;
  };
  // A fence or prose around the object is tolerated, key case does not matter and unknown keys are
  // ignored. A field of the wrong type, such as a number as attribute value or a string for
  // aliases, refuses the whole answer instead of losing just that field. An array alone is refused
  // too, since the answer has to be an object.
  const Case cases[] = {
      {"```json\n{\"entities\":[{\"name\":\"A\"}]}\n```", true, 1},
      {"```\n{\"entities\":[]}\n```", true, 0},
      {"这是结果：{\"Entities\":[{\"NAME\":\"A\",\"extra\":1}],\"other\":[1]} 以上", true, 1},
      {"no json here", false, 0},
      {"", false, 0},
      {"[1,2]", false, 0},
      {"{\"entities\":[{\"name\":\"A\",\"attributes\":{\"n\":3}}]}", false, 0},
      {"{\"entities\":[{\"name\":\"A\",\"aliases\":\"B\"}]}", false, 0},
      {"{\"entities\":[{\"name\":\"A\",\"confidence\":\"0.9\"}]}", false, 0},
      {"{\"relations\":{\"subject\":\"A\"}}", false, 0},
      {"{\"entities\":[{\"name\":\"A\"}", false, 0},
      {std::string(2000, '[') + std::string(2000, ']'), false, 0},
  };
  for (const auto& tc : cases) {
    auto out = parseExtractJSON(tc.answer);
    EXPECT_EQ(out.has_value(), tc.ok) << tc.answer.substr(0, 80);
    if (out) {
      EXPECT_EQ(out->Entities.size(), tc.entities) << tc.answer;
    }
  }
  auto bare = parseExtractJSON("nothing");
  ASSERT_FALSE(bare);
  EXPECT_EQ(ErrorText(bare.error()), "输出不含 JSON 对象");
  // 0.5 has an exact binary form, so comparing the parsed confidence with EXPECT_EQ holds.
  auto a = parseExtractJSON(R"({"entities":[{"name":"A","aliases":["x"],"attributes":{"k":"v"},"confidence":0.5}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Entities[0].Aliases, std::vector<std::string>{"x"});
  EXPECT_EQ(a->Entities[0].Confidence, 0.5);
}

// Case and outer spaces are ignored. An unknown type becomes "other" under the default list, whose
// last entry that is, but "org" under {person, org}, where "other" is not allowed; an empty list
// still gives "other".
TEST(EntityExtractTypes, TypeRule) {
  const auto& d = DefaultEntityTypes();
  EXPECT_EQ(normalizeEntityType("Person ", d), "person");
  EXPECT_EQ(normalizeEntityType("company", d), "other");
  EXPECT_EQ(normalizeEntityType("company", {"person", "org"}), "org");
  EXPECT_EQ(normalizeEntityType("x", {}), "other");
}

TEST(EntityExtractMatch, TokensAndMatching) {
  // The full-width comma, the spaces and the question mark split the text, and the one-character
  // pieces 和, a and 的 are dropped. The ASCII colon does not split, so 销量:多少 stays one token.
  EXPECT_EQ(tokenizeQuestion("华为，和 a 的 Mate60?销量:多少"),
            (std::vector<std::string>{"华为", "Mate60", "销量:多少"}));
  OieEntity e;
  e.Name = "Acme Corp";
  e.Aliases = R"(["艾克米"])";
  // The cases below go through the ways to match in turn: the name inside the question, an alias
  // inside it, a token inside the lower-cased name, a token inside an alias. "acme营收" fails
  // because it is a single token, longer than anything in the name, and the exact name with its
  // capitals is not in the question.
  auto matches = [&](const std::string& q) { return entityMatchesQuestion(e, q, questionTokens(q)); };
  EXPECT_TRUE(matches("Acme Corp 的营收"));
  EXPECT_TRUE(matches("艾克米营收"));
  EXPECT_TRUE(matches("About ACME"));
  EXPECT_TRUE(matches("the 克米 one"));
  EXPECT_FALSE(matches("acme营收"));
  // Wildcards of LIKE are plain characters here.
  EXPECT_FALSE(matches("%% __"));
  // Tokens are compared after lower-casing, so "Ab" and "aB" count as one and the first position
  // is kept.
  EXPECT_EQ(questionTokens("Ab aB cd").list, (std::vector<std::string>{"ab", "cd"}));
  // Many tokens are looked up piece by piece: the same answers.
  std::string many;
  // 100 tokens is above the 32 up to which containsToken searches one by one, so the lines below
  // take its other branch. "RP" then has to be found inside "corp" and "克米" inside the alias,
  // while "米艾" has the right characters in the wrong order.
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_FALSE(matches(many));
  EXPECT_TRUE(matches(many + "RP"));
  EXPECT_TRUE(matches(many + "克米"));
  EXPECT_FALSE(matches(many + "米艾"));
  // These are the first 12 hex digits of the MD5 of "abc". Changing the hash or the length would
  // change the ids of text nodes.
  EXPECT_EQ(textNodeKey("abc"), "txt_900150983cd2");
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: three characters
  // remain plus the mark. A text of exactly the limit is returned unchanged.
  EXPECT_EQ(shortenRunes("一二三四", 3), "一二三…");
  EXPECT_EQ(shortenRunes("一二三", 3), "一二三");
}

// One document extracted by two processes at once (two instances, each
// with its own handle): the later commit replaces the earlier one whole, so
// the document keeps one run's entities, each name once.
TEST_P(EntityExtractTest, TwoInstancesExtractingOneDocumentLeaveOneRunsEntities) {
  if (GetParam() == db::Dialect::SQLite) GTEST_SKIP() << "one process owns a SQLite file";
  std::string many = R"({"entities":[)";
  for (int i = 0; i < 40; ++i) many += std::string(i ? "," : "") + R"({"name":"E)" + std::to_string(i) + R"(","type":"org"})";
  many += R"(],"relations":[]})";
  answers["c0"] = many;
  constexpr int kTries = 8;
  // Each try has its own document, 100 to 107, so rows of an earlier try cannot affect the count.
  // Repeating gives the two commits more chances to overlap.
  for (int i = 0; i < kTries; ++i) {
    const std::string doc = std::to_string(100 + i);
    chunks->docs[100 + static_cast<uint64_t>(i)] = {"c0"};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Two processes are used instead of two threads, so that no lock inside one process can put
    // the runs in order. The child opens its own handle, because a connection inherited through
    // fork would be one socket used from both sides.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto other = db::Database::Open(test_db().url());
      // The query makes sure a connection works before the parent is told to start, so connecting
      // does not delay the child's run. Exit code 100 means no database, 101 a failed extraction.
      // _exit leaves without running the exit handlers and static destructors copied from the
      // parent.
      if (!other || !other->Exec(ctx::Background(), "SELECT 1")) _exit(100);
      auto peer = NewService(*other, llm, std::nullopt, {WithChunkReader(chunks)});
      (void)!::write(ready[1], "r", 1);
      close(ready[1]);
      _exit(peer->ExtractDocument(ctx::Background(), doc, "u1") ? 0 : 101);
    }
    // The parent has to close its write end before reading. If the child then dies early, read
    // returns 0 and the assertion fails, whereas with this end open it would block for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    auto mine = Extract(doc);
    EXPECT_TRUE(mine) << ErrorText(mine.error());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has meaning only for a normal exit, so WIFEXITED is tested first; a child killed
    // by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto n = db::Count<OieEntity>(ctx, db, "doc_id = ?", {doc});
    ASSERT_TRUE(n);
    // A count of 80 would mean that the rows of both runs were kept.
    EXPECT_EQ(*n, 40) << doc;
  }
}

TEST_P(EntityExtractTest, InlineRunBuildsEntitiesAndRelations) {
  chunks->docs[7] = {"c0", "c1"};
  // One answer holds many edge cases: padded names and aliases, an empty alias, an entity without
  // a name, confidences of 1.5, 0 and -0.1, a relation with an unknown subject and one with a
  // blank predicate. Two of the four relations remain, those whose subject is a known entity and
  // whose predicate has text.
  answers["c0"] =
      "```json\n"
      R"({"entities":[{"name":" Acme ","type":"Org ","aliases":[" ACM ",""],"attributes":{"z":"<1>","a":"b&c"},"mention":"Acme 在此","confidence":1.5},)"
      R"({"name":"Bob","type":"person","confidence":0},{"name":"","type":"x"}],)"
      R"("relations":[{"subject":"acme","predicate":"雇佣","object":"bob","confidence":1},)"
      R"({"subject":"nobody","predicate":"p","object":"Acme"},{"subject":"Acme","predicate":" ","object":"Bob"},)"
      R"({"subject":"Bob","predicate":"位于","object":"上海市中心","confidence":-0.1}]})"
      "\n```";
  // "ACME" is the same entity as "Acme" of the first chunk, so only Widget is added. That makes
  // three entities in all, and Acme keeps its first spelling and chunk 0.
  answers["c1"] = R"(前言 {"entities":[{"name":"ACME","type":"org"},{"name":"Widget","type":"product"}],"relations":[]} 后记)";
  // The padding is removed before the id is used: the rows below are found under "7" and the URIs
  // carry it.
  auto out = Extract(" 7 ");
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_EQ(out->Run.Status, "success");
  EXPECT_EQ(out->Run.Entities, 3);
  EXPECT_EQ(out->Run.Relations, 2);
  EXPECT_FALSE(out->Task);
  EXPECT_FALSE(ToJson(*out).contains("task"));
  auto ents = Entities("7");
  ASSERT_EQ(ents.size(), 3u);
  EXPECT_EQ(ents[0].Name, "Acme");
  EXPECT_EQ(ents[0].Type, "org");
  EXPECT_EQ(ents[0].ChunkIndex, 0);
  EXPECT_EQ(ents[0].Aliases, R"(["ACM"])");
  EXPECT_EQ(ents[0].Attributes, R"({"a":"b\u0026c","z":"\u003c1\u003e"})");
  // A confidence outside 0 to 1 is replaced by 0.6, not cut to the nearest bound: 1.5 here and
  // -0.1 on the relation below. Bob's explicit 0 is inside the range and stays 0.
  EXPECT_EQ(ents[0].Confidence, 0.6);
  EXPECT_EQ(ents[0].URI, "doc://ostrel/7?chunk=0");
  EXPECT_EQ(ents[0].Status, "auto");
  EXPECT_EQ(ents[1].Name, "Bob");
  EXPECT_EQ(ents[1].Confidence, 0);
  EXPECT_EQ(ents[1].Attributes, "{}");
  EXPECT_EQ(ents[2].Name, "Widget");
  EXPECT_EQ(ents[2].ChunkIndex, 1);
  EXPECT_EQ(ents[2].URI, "doc://ostrel/7?chunk=1");
  auto rels = Relations("7");
  ASSERT_EQ(rels.size(), 2u);
  // Sorting by predicate puts 位于 before 雇佣, so rels[0] is the last relation of the answer. Its
  // object names no entity, so ObjectID stays empty and the phrase goes to ObjectText; for the
  // other relation it is the reverse.
  EXPECT_EQ(rels[0].Predicate, "位于");
  EXPECT_EQ(rels[0].SubjectID, ents[1].ID);
  EXPECT_EQ(rels[0].ObjectID, "");
  EXPECT_EQ(rels[0].ObjectText, "上海市中心");
  EXPECT_EQ(rels[0].Confidence, 0.6);
  EXPECT_EQ(rels[1].SubjectID, ents[0].ID);
  EXPECT_EQ(rels[1].ObjectID, ents[1].ID);
  EXPECT_EQ(rels[1].ObjectText, "");
  EXPECT_EQ(rels[1].Confidence, 1);
  for (const auto& t : llm->tasks) EXPECT_EQ(t, "entity_extract");
  // One call per chunk: the fence in the first answer and the prose around the second cost no
  // retry.
  EXPECT_EQ(llm->prompts.size(), 2u);
}

TEST_P(EntityExtractTest, RerunKeepsReviewedEntitiesAndReplacesTheRest) {
  chunks->docs[3] = {"c0"};
  answers["c0"] =
      R"({"entities":[{"name":"Acme"},{"name":"Bob"},{"name":"Carol"}],"relations":[{"subject":"Bob","predicate":"works at","object":"Acme"}]})";
  ASSERT_TRUE(Extract("3"));
  auto first = Entities("3");
  ASSERT_EQ(first.size(), 3u);
  // The three entities share chunk 0 and so come sorted by name: Acme, Bob, Carol. Carol is left
  // unreviewed to show what a rerun replaces.
  ASSERT_TRUE(svc->ConfirmEntity(ctx, first[0].ID));  // Acme
  auto rejected = svc->RejectEntity(ctx, first[1].ID);  // Bob
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Status, "rejected");
  ASSERT_TRUE(Extract("3"));
  auto second = Entities("3");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].ID, first[0].ID);
  EXPECT_EQ(second[0].Status, "confirmed");
  EXPECT_EQ(second[1].ID, first[1].ID);
  EXPECT_EQ(second[1].Status, "rejected");
  EXPECT_NE(second[2].ID, first[2].ID);  // Carol is new
  auto rels = Relations("3");
  ASSERT_EQ(rels.size(), 1u);
  // The old relation is gone and the new one points at the ids of the kept rows, even though its
  // subject is rejected. A review status does not take an entity out of relation building.
  EXPECT_EQ(rels[0].SubjectID, first[1].ID);
  EXPECT_EQ(rels[0].ObjectID, first[0].ID);
}

TEST_P(EntityExtractTest, FailingChunksAndRefusedIds) {
  // Chunk "a" fails at the call, "b" answers without JSON, and the other three get the fixture's
  // empty answer. With failed chunks and not a single entity found, the run as a whole fails.
  chunks->docs[5] = {"a", "b", "c", "d", "e"};
  answers["a"] = "";
  answers["b"] = "not json";
  auto out = Extract("5");
  ASSERT_FALSE(out);
  EXPECT_EQ(ErrorText(out.error()), "INTERNAL_SERVER_ERROR: 全部 2 个 chunk 抽取失败（LLM 输出异常）");
  // One call for the failed chunk, two for the unreadable one, one each for the rest.
  EXPECT_EQ(llm->prompts.size(), 6u);
  // The prompts are "a", "b", then "b" again, so index 2 is the retry. It repeats the request and
  // adds the sentence that asks for plain JSON.
  EXPECT_TRUE(llm->prompts[2].ends_with(std::string("\n\n") + kRetrySentence));
  auto runs = svc->ListRuns(ctx, "5", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_TRUE((*runs)[0].FinishedAt);

  // "a" and "b" still fail, but one entity from "e" is enough for the run to succeed.
  answers["e"] = R"({"entities":[{"name":"Only"}]})";
  out = Extract("5");
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_EQ(out->Run.Entities, 1);

  chunks->docs[6] = {};
  out = Extract("6");
  ASSERT_FALSE(out);
  EXPECT_EQ(ierr::AsQuendel(out.error())->Detail, "文档无分层树 chunk 节点（旧扁平文档请先经知识库重新创建）");

  // The last value has 20 digits and exceeds the largest 64-bit unsigned number,
  // 18446744073709551615. Overflow has to be refused like any other bad id and not wrap to some
  // other document.
  for (const char* bad : {"0", "-3", "abc", "99999999999999999999"}) {
    auto r = Extract(bad);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, std::string("文档 ID 需为正整数: ") + bad);
  }
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(Extract("  ")))->Detail, "文档 ID 不能为空");
  auto all = svc->ListRuns(ctx, "", 0);
  ASSERT_TRUE(all);
  // Two runs for document 5 and one for document 6: a document without chunks still leaves a run
  // record, while an id that fails validation does not.
  EXPECT_EQ(all->size(), 3u);  // no run for a refused id
}

TEST_P(EntityExtractTest, ListingsLimitsAndReview) {
  // 1005 rows are more than the largest page of 1000, so the first case below shows the cap and
  // not just the end of the data.
  for (int i = 0; i < 1005; ++i) Put("1", "e" + std::to_string(i), 0.5);
  struct Case {
    int limit;
    size_t want;
  };
  for (auto [limit, want] : {Case{5000, 1000}, Case{-1, 200}, Case{0, 200}, Case{7, 7}}) {
    auto rows = svc->ListEntities(ctx, {.DocID = "1", .Status = {}, .Limit = limit});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), want) << limit;
  }
  auto missing = svc->ConfirmEntity(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Status, 404);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "实体不存在: nope");
  // Runs of three documents, created one second apart with the newest last. An empty document id
  // lists across all of them, and limit 0 gives the default 20 of the 25.
  for (int i = 0; i < 25; ++i) {
    OieExtractRun r;
    r.ID = util::NewUUID();
    r.DocID = std::to_string(i % 3);
    r.CreatedAt = text::Now() - std::chrono::seconds(100 - i);
    ASSERT_TRUE(db::Insert(ctx, db, r));
  }
  auto runs = svc->ListRuns(ctx, "", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 20u);
  EXPECT_GE((*runs)[0].CreatedAt, (*runs)[19].CreatedAt);
}

TEST_P(EntityExtractTest, GraphHasOneTextNodePerPhrase) {
  auto a = Put("9", "Acme", 0.9, "rejected");
  auto b = Put("9", "Bob", 0.9);
  const std::string phrase = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";  // 30
  // Four relations: one to an entity, two to the same phrase and one to another phrase. The graph
  // then has two entity nodes, two text nodes and four edges, because a repeated phrase shares its
  // node but each relation keeps its edge.
  for (const auto& [obj_id, obj_text] : std::vector<std::pair<std::string, std::string>>{
           {b.ID, ""}, {"", phrase}, {"", phrase}, {"", "short"}}) {
    OieRelation r;
    r.ID = util::NewUUID();
    r.DocID = "9";
    r.SubjectID = a.ID;
    r.Predicate = "p";
    r.ObjectID = obj_id;
    r.ObjectText = obj_text;
    ASSERT_TRUE(db::Insert(ctx, db, r));
  }
  auto g = svc->Graph(ctx, " 9 ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Nodes.size(), 4u);
  EXPECT_EQ(g->Edges.size(), 4u);
  std::map<std::string, GraphNode> by_id;
  for (const auto& n : g->Nodes) by_id[n.ID] = n;
  // Rejected entities stay in the graph with their status, unlike in question matching, which
  // leaves them out.
  EXPECT_EQ(by_id[a.ID].Status, "rejected");
  const std::string key = textNodeKey(phrase);
  ASSERT_TRUE(by_id.contains(key));
  // The label is cut to 24 characters plus the ellipsis, while the key comes from the full phrase.
  EXPECT_EQ(by_id[key].Label, "一二三四五六七八九十一二三四五六七八九十一二三四…");
  EXPECT_EQ(by_id[key].Type, "text");
  // Graph adds text nodes after the entity nodes, so index 3 is a text node. It has no review
  // status, and the JSON leaves the field out instead of writing an empty one.
  EXPECT_FALSE(ToJson(*g)["nodes"][3].contains("status"));
  int to_phrase = 0;
  for (const auto& e : g->Edges) to_phrase += e.Target == key;
  EXPECT_EQ(to_phrase, 2);
  auto empty = svc->Graph(ctx, "10");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Nodes.empty());
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->Graph(ctx, " ")))->Status, 400);
}

TEST_P(EntityExtractTest, MatchEntityHits) {
  Put("4", "华为", 0.9, "auto", "[]", 0, "华为发布");
  Put("4", "华为终端", 0.5);
  Put("4", "小米", 0.95, "rejected");
  // This entity claims chunk 5, but the document below gets a single chunk node. Its hit has to
  // fall back to the mention, cut from 400 to 300 characters.
  Put("4", "Beyond", 0.8, "auto", "[]", 5, std::string(400, 'm'));
  knowledge::DocNode n;
  n.ID = "kdoc.4.1";
  n.DocID = "4";
  n.NodeType = "chunk";
  // The chunk index is a position among the document's chunk nodes sorted by ord, not the ord
  // value: this node has ord 1 and is still chunk 0.
  n.Ord = 1;
  n.Content = std::string(310, 'x');
  ASSERT_TRUE(db::Insert(ctx, db, n));
  // 华为 and 华为终端 both occur in the question, and a limit of 1 keeps the one with the higher
  // confidence, 0.9 against 0.5.
  auto hits = svc->MatchEntityHits(ctx, "华为终端和小米的销量", 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].EntityName, "华为");
  EXPECT_EQ((*hits)[0].ChunkText, std::string(300, 'x') + "…");
  // Limit 0 means the default of 10, so both remaining matches come back.
  hits = svc->MatchEntityHits(ctx, "华为终端和小米的销量", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);  // the rejected one is left out
  hits = svc->MatchEntityHits(ctx, "tell me about beyond", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ChunkText, std::string(300, 'm') + "…");
  // The first two are blank after trimming. "%" alone is too short for a token, and the last one
  // gives tokens that are compared as plain characters, so no wildcard matches the whole table.
  for (const char* q : {"", "   ", "%", "_%_ %%"}) {
    hits = svc->MatchEntityHits(ctx, q, 10);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty()) << q;
  }
}

// The 1000 rows at 0.9 use up the query's limit, so "needle" at 0.1 is not loaded and cannot
// match, although the question is exactly its name.
TEST_P(EntityExtractTest, OnlyTheThousandMostConfidentAreMatched) {
  for (int i = 0; i < 1000; ++i) Put("2", "ent" + std::to_string(i), 0.9);
  Put("2", "needle", 0.1);
  auto hits = svc->MatchEntityHits(ctx, "needle", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

// A model that writes names and predicates longer than their columns: the
// run keeps them, cut at a character boundary, on every database.
TEST_P(EntityExtractTest, OverlongNamesAndPredicatesAreCutToTheirColumns) {
  chunks->docs[12] = {"c0"};
  std::string name, predicate;
  for (int i = 0; i < 300; ++i) name += "名";
  for (int i = 0; i < 200; ++i) predicate += "谓";
  // The relation names its subject by the full 300-character name. It has to find the entity
  // although that entity is stored under the cut name.
  answers["c0"] = R"({"entities":[{"name":")" + name + R"("},{"name":"B"}],"relations":[{"subject":")" + name +
                  R"(","predicate":")" + predicate + R"(","object":"B"}]})";
  auto out = Extract("12");
  ASSERT_TRUE(out) << ErrorText(out.error());
  auto ents = Entities("12");
  ASSERT_EQ(ents.size(), 2u);
  std::string cut;
  for (int i = 0; i < 255; ++i) cut += "名";
  // Whether "B" sorts before or after the long name depends on the collation of the database, so
  // either position is accepted.
  EXPECT_EQ(ents[0].Name == "B" ? ents[1].Name : ents[0].Name, cut);
  auto rels = Relations("12");
  ASSERT_EQ(rels.size(), 1u);
  // Each of these characters takes 3 bytes in UTF-8, so 128 characters are 384 bytes. The limit
  // counts characters; a byte limit could split one.
  EXPECT_EQ(rels[0].Predicate, predicate.substr(0, 128 * 3));
}

// NUL characters from the model (which PostgreSQL text refuses) are left
// out of what a run stores, on every database.
TEST_P(EntityExtractTest, NulCharactersFromTheModelAreDropped) {
  chunks->docs[13] = {"c0"};
  answers["c0"] = R"({"entities":[{"name":"A\u0000B","mention":"m\u0000n","attributes":{"k":"v\u0000"}},{"name":"C"}],)"
                  R"("relations":[{"subject":"AB","predicate":"p\u0000q","object":"x\u0000y"}]})";
  auto out = Extract("13");
  ASSERT_TRUE(out) << ErrorText(out.error());
  auto ents = Entities("13");
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].Name, "AB");
  EXPECT_EQ(ents[0].Mention, "mn");
  // Attributes are kept as JSON text, where the NUL is still written as an escape. The column
  // receives no NUL byte, so nothing has to be dropped.
  EXPECT_EQ(ents[0].Attributes, R"({"k":"v\u0000"})");
  auto rels = Relations("13");
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].Predicate, "pq");
  EXPECT_EQ(rels[0].ObjectText, "xy");
}

// Two runs of one document at once: the document ends with one set.
TEST_P(EntityExtractTest, ConcurrentRunsOfOneDocumentLeaveOneSet) {
  chunks->docs[8] = {"c0"};
  answers["c0"] = R"({"entities":[{"name":"A"},{"name":"B"}],"relations":[{"subject":"A","predicate":"p","object":"B"}]})";
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { EXPECT_TRUE(Extract("8")); });
  for (auto& t : runs) t.join();
  // If each of the four runs added its rows, there would be 8 entities and 4 relations.
  EXPECT_EQ(Entities("8").size(), 2u);
  EXPECT_EQ(Relations("8").size(), 1u);
}

TEST_P(EntityExtractTest, TaskRunsAndRestartClosesInterruptedRuns) {
  auto tasks = std::make_shared<task::Manager>(db, "ostrel", log::Default(), 2);
  ASSERT_TRUE(task::AutoMigrate(ctx, db));
  // With a task manager, ExtractDocument only records the run as queued and hands back the task;
  // the work is done later by the manager's worker.
  auto queued = NewService(db, llm, std::nullopt, {WithChunkReader(chunks), WithTaskManager(tasks)});
  chunks->docs[11] = {"c0"};
  answers["c0"] = R"({"entities":[{"name":"A"}]})";
  auto out = queued->ExtractDocument(ctx, "11", "u1");
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_EQ(out->Run.Status, "queued");
  ASSERT_TRUE(out->Task);
  EXPECT_EQ(out->Task->Type, "entity_extract");
  EXPECT_EQ(out->Task->CreatedBy, "u1");
  const std::string run_id = out->Run.ID;
  // The status changes on another thread, so the row is polled. "r && *r" tells a failed query and
  // a missing row from a row that is there.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    auto r = db::First<OieExtractRun>(ctx, db, "id = ?", {run_id});
    return r && *r && (*r)->Status == "success";
  }));
  // The first manager ends before the leftover rows are written, so what follows rests on the
  // second one, as after a restart.
  tasks->Stop(ctx::Background().WithTimeout(5s));

  // Left by a stopped process: one run whose task still waits, two without.
  for (const char* status : {"queued", "running"}) {
    OieExtractRun r;
    r.ID = std::string("stale-") + status;
    r.DocID = "11";
    r.Status = status;
    ASSERT_TRUE(db::Insert(ctx, db, r));
  }
  OieExtractRun waiting;
  waiting.ID = "waiting";
  waiting.DocID = "11";
  ASSERT_TRUE(db::Insert(ctx, db, waiting));
  task::Task t;
  t.ID = util::NewUUID();
  t.Type = "entity_extract";
  // The payload ties the task to the run with id "waiting". This link is what sets that run apart
  // from the two stale ones, which no task will ever finish.
  t.Payload = R"({"doc_id":"11","run_id":"waiting"})";
  t.Product = "ostrel";
  ASSERT_TRUE(db::Insert(ctx, db, t));

  auto restarted = std::make_shared<task::Manager>(db, "ostrel", log::Default(), 2);
  auto svc2 = NewService(db, llm, std::nullopt, {WithChunkReader(chunks), WithTaskManager(restarted)});
  // The runner is registered before Restore, because a restored task carries only its type to find
  // the code that runs it.
  restarted->RegisterRunner(kTaskType, svc2->TaskRunner());
  ASSERT_TRUE(restarted->Restore(ctx));
  auto closed = svc2->CloseInterruptedRuns(ctx, restarted.get());
  ASSERT_TRUE(closed) << ErrorText(closed.error());
  // Just the two stale runs are closed. Counting 3 would mean that a run with a waiting task was
  // failed before it had its turn.
  EXPECT_EQ(*closed, 2);
  for (const char* id : {"stale-queued", "stale-running"}) {
    auto r = db::First<OieExtractRun>(ctx, db, "id = ?", {std::string(id)});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Status, "failed");
    EXPECT_EQ((*r)->Error, "服务重启中断");
  }
  // The restored task runs with the runner registered at start.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    auto r = db::First<OieExtractRun>(ctx, db, "id = ?", {std::string("waiting")});
    return r && *r && (*r)->Status == "success";
  }));
  restarted->Stop(ctx::Background().WithTimeout(5s));
}

// A review made while a run waits on the model holds: the run adds no
// second entity of the reviewed name, and its relations point at the
// reviewed one.
TEST_P(EntityExtractTest, ReviewDuringARunIsKept) {
  chunks->docs[12] = {"c0"};
  answers["c0"] = R"({"entities":[{"name":"Acme"},{"name":"Bob"}],"relations":[{"subject":"Bob","predicate":"p","object":"Acme"}]})";
  ASSERT_TRUE(Extract("12"));
  auto first = Entities("12");
  ASSERT_EQ(first.size(), 2u);
  const std::string bob = first[1].ID, acme = first[0].ID;
  bool reviewed = false;
  // The review happens inside the model call, when the run has started but has not yet stored
  // anything. The flag limits it to the first call, and the review goes through the fixture's own
  // service on the same database.
  auto reviewing = std::make_shared<FuncLLM>([&](const std::string&) -> Result<std::string> {
    if (!reviewed) {
      reviewed = true;
      EXPECT_TRUE(svc->RejectEntity(ctx, bob));
      EXPECT_TRUE(svc->ConfirmEntity(ctx, acme));
    }
    return answers["c0"];
  });
  auto svc2 = NewService(db, reviewing, std::nullopt, {WithChunkReader(chunks)});
  ASSERT_TRUE(svc2->ExtractDocument(ctx, "12", "u1"));
  auto second = Entities("12");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].ID, acme);
  EXPECT_EQ(second[0].Status, "confirmed");
  EXPECT_EQ(second[1].ID, bob);
  EXPECT_EQ(second[1].Status, "rejected");
  auto rels = Relations("12");
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].SubjectID, bob);
  EXPECT_EQ(rels[0].ObjectID, acme);
}

// A run whose context ends (the caller left, the task was cancelled) is
// never left queued or running and never failed with a false cause: a
// caller's own run goes on to its end; a cancelled task stops as cancelled.
TEST_P(EntityExtractTest, ARunWhoseContextEndsIsClosedWithItsCause) {
  chunks->docs[21] = {"c0", "c1", "c2"};
  ctx::Context cancellable = ctx.WithCancel();
  std::string cancel_at;
  // cancellable and cancel_at are captured by reference, so assigning them below steers the next
  // run. The cancelling call still returns a good answer, which leaves the ended context as the
  // one thing that differs. The entity names become "E c0", "E c1" and "E c2".
  llm = std::make_shared<FuncLLM>([&](const std::string& prompt) -> Result<std::string> {
    if (chunkOf(prompt) == cancel_at) cancellable.Cancel();
    return std::string(R"({"entities":[{"name":"E )" + chunkOf(prompt) + R"("}],"relations":[]})");
  });
  // The service holds the model it was built with, so assigning llm is not enough and a new
  // service is needed.
  svc = NewService(db, llm, std::nullopt, {WithChunkReader(chunks)});
  // Reads through the fixture's context and not the cancelled one, so the check itself is not
  // stopped by the cancellation.
  auto stored = [&](const std::string& id) {
    auto r = db::First<OieExtractRun>(ctx, db, "id = ?", {id});
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : OieExtractRun{};
  };
  // Stores the run but only returns the task, which the test passes straight to the runner. No
  // manager or worker thread takes part, so the result is there when the call returns.
  auto queued_run = [&](const std::string& id) {
    OieExtractRun r;
    r.ID = id;
    r.DocID = "21";
    r.Status = "queued";
    EXPECT_TRUE(db::Insert(ctx, db, r));
    task::Task t;
    t.Type = std::string(kTaskType);
    t.Payload = R"({"doc_id":"21","run_id":")" + id + R"("})";
    return t;
  };
  auto no_progress = [](double, std::string_view) {};

  // The caller leaves while the last chunk is read: the run ends as it would have.
  cancel_at = "c2";
  auto inline_run = svc->ExtractDocument(cancellable, "21", "u1");
  ASSERT_TRUE(inline_run) << ErrorText(inline_run.error());
  EXPECT_EQ(stored(inline_run->Run.ID).Status, "success");
  EXPECT_EQ(Entities("21").size(), 3u);

  struct Case {
    std::string run_id, cancel_at;
    bool cancel_first;
  } cases[] = {
      {"cancelled-at-last-chunk", "c2", false},
      {"cancelled-at-first-chunk", "c0", false},
      {"cancelled-before-start", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    // A cancelled context stays cancelled, so each case needs a new one. It goes into the same
    // variable, since that is the one the fake model cancels.
    cancellable = ctx.WithCancel();
    cancel_at = c.cancel_at;
    if (c.cancel_first) cancellable.Cancel();
    auto out = svc->TaskRunner()(cancellable, queued_run(c.run_id), no_progress);
    EXPECT_FALSE(out);
    const OieExtractRun run = stored(c.run_id);
    EXPECT_EQ(run.Status, "failed");
    EXPECT_EQ(run.Error, "任务已取消");
  }
}

VT_INSTANTIATE_DIALECTS(EntityExtractTest);

}  // namespace
}  // namespace vantri::ostrel::entityextract

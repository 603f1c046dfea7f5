// The polled-document memo: one parse per version of a file, a new parse as
// soon as the file is replaced or rewritten, nothing kept for a failed build.

#include "console/document_memo.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/documents.h"
#include "core/json.h"
#include "testing/temp_dir.h"

namespace harbrook::console {
namespace {

TEST(DocumentMemo, ParsesOncePerVersionOfTheFile) {
  harbrook::testing::TempDir dir;
  const auto path = dir / "doc.json";
  DocumentMemo<std::string> memo;
  int builds = 0;
  auto build = [&](const std::string& bytes) {
    ++builds;
    return bytes;
  };
  EXPECT_EQ(memo.get(path, build), nullptr);

  atomic_json(path, Json{{"a", 1}});
  auto first = memo.get(path, build);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memo.get(path, build), first);
  EXPECT_EQ(builds, 1);

  atomic_json(path, Json{{"a", 2}});  // replaced: a new inode
  auto second = memo.get(path, build);
  EXPECT_NE(second, first);
  EXPECT_NE(second->find("2"), std::string::npos);

  harbrook::testing::write_file(path, "{\"a\": 33}");  // rewritten in place
  EXPECT_NE(memo.get(path, build)->find("33"), std::string::npos);
  EXPECT_EQ(builds, 3);

  harbrook::testing::write_file(path, "broken");
  auto failing = [&](const std::string&) -> std::string { throw std::runtime_error("bad"); };
  EXPECT_THROW(memo.get(path, failing), std::runtime_error);
  EXPECT_THROW(memo.get(path, failing), std::runtime_error);  // a failure is not kept
}

}  // namespace
}  // namespace harbrook::console

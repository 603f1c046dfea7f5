#include "exchange/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "exchange/fernet.h"
#include "exchange/regions.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Dummy values; none of them is a real credential.
const Credentials kFull{"test-key-0123456789", "test-secret-abcdef", "test-pass-42"};

// Sets (or clears) a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Json full_request(const std::string& revision) {
  return Json{{"revision", revision},
              {"api_key", kFull.api_key},
              {"secret_key", kFull.secret_key},
              {"passphrase", kFull.passphrase}};
}

std::string revision_of(const std::filesystem::path& root, const char* mode) {
  return credential_status(root)[mode]["revision"].get<std::string>();
}

// Runs `action` and returns the message of the error of type E it raises.
template <typename E, typename F>
std::string error_of(F action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return "<no error>";
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void mark_managed() { write_file(dir_ / ".account.json", "{\"id\":\"default\"}"); }
  std::vector<std::string> save(const Json& request, const char* mode = "live") {
    return save_credentials(dir_.path(), mode, request);
  }

  TempDir dir_;
  ScopedEnv live_key_{"OKX_API_KEY", nullptr};
  ScopedEnv live_secret_{"OKX_SECRET_KEY", nullptr};
  ScopedEnv live_pass_{"OKX_PASSPHRASE", nullptr};
  ScopedEnv demo_key_{"OKX_DEMO_API_KEY", nullptr};
};

TEST_F(CredentialStoreTest, ManagedRootIgnoresLegacyCredentials) {
  mark_managed();
  write_file(dir_ / ".env", "OKX_API_KEY=a-key-from-env\nOKX_SECRET_KEY=s\nOKX_PASSPHRASE=p\n");
  ScopedEnv env("OKX_DEMO_API_KEY", "demo-key-from-environment");
  Json status = credential_status(dir_.path());
  for (const char* mode : {"live", "demo"}) {
    EXPECT_EQ(status[mode]["configured"], false) << mode;
    EXPECT_EQ(status[mode]["storage"], "本机环境配置") << mode;
    EXPECT_EQ(status[mode]["revision"], "initial") << mode;
    EXPECT_EQ(status[mode]["region"], "global") << mode;
    EXPECT_EQ(status[mode]["api_key_masked"], "") << mode;
    EXPECT_EQ(status[mode]["fields"], (Json{{"api_key", false}, {"secret_key", false}, {"passphrase", false}}));
  }

  // A root below `accounts/` is managed even without its marker.
  TempDir data;
  auto sub = data / "accounts" / "0123456789abcdef0123456789abcdef";
  write_file(sub / ".env", "OKX_API_KEY=a-key-from-env\n");
  EXPECT_TRUE(get_credentials(sub) == Credentials{});
}

TEST_F(CredentialStoreTest, LegacyValuesCarryOverIntoFirstSave) {
  write_file(dir_ / ".env",
             "# legacy\nOKX_API_KEY=legacy-key-123456\nexport OKX_SECRET_KEY=\"legacy $secret\"\n"
             "OKX_PASSPHRASE=\n");
  ScopedEnv env_pass("OKX_PASSPHRASE", "pass-from-environment");
  ScopedEnv env_key("OKX_API_KEY", "ignored-because-env-file-wins");
  const Credentials legacy{"legacy-key-123456", "legacy $secret", "pass-from-environment"};
  EXPECT_TRUE(get_credentials(dir_.path()) == legacy);

  Json status = credential_status(dir_.path());
  EXPECT_EQ(status["live"]["configured"], true);
  EXPECT_EQ(status["live"]["storage"], "本机环境配置");
  EXPECT_EQ(status["live"]["api_key_masked"], "\u2022\u2022\u2022\u20223456");
  EXPECT_EQ(status["demo"]["configured"], false);

  EXPECT_EQ(save(Json{{"revision", "initial"}, {"region", "eea"}}), std::vector<std::string>{"region"});
  status = credential_status(dir_.path());
  EXPECT_EQ(status["live"]["storage"], "Linux 加密存储");
  EXPECT_EQ(status["live"]["region"], "eea");
  EXPECT_EQ(status["live"]["revision"].get<std::string>().size(), 32u);
  EXPECT_EQ(api_domain(dir_.path(), "live"), kEeaBaseUrl);
  EXPECT_EQ(api_domain(dir_.path(), "demo"), kGlobalDemoBaseUrl);  // the global site's demo-trading host

  // The stored record no longer depends on the legacy sources.
  write_file(dir_ / ".env", "");
  EXPECT_TRUE(get_credentials(dir_.path()) == legacy);
}

TEST_F(CredentialStoreTest, FirstSaveNeedsAllFieldsLaterSavesAnySubset) {
  mark_managed();
  Json partial = full_request("initial");
  partial.erase("passphrase");
  EXPECT_EQ(error_of<ValidationError>([&] { save(partial); }),
            "首次设置必须填写 API Key、Secret Key 和 Passphrase");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime" / "credentials.json"));

  EXPECT_EQ(save(full_request("initial")), (std::vector<std::string>{"api_key", "secret_key", "passphrase"}));
  EXPECT_EQ(save(Json{{"revision", revision_of(dir_.path(), "live")}, {"secret_key", "rotated-secret"}}),
            std::vector<std::string>{"secret_key"});
  Credentials expected = kFull;
  expected.secret_key = "rotated-secret";
  EXPECT_TRUE(get_credentials(dir_.path()) == expected);

  // Same region and empty fields take nothing; an equal value still counts.
  Json nothing{{"revision", revision_of(dir_.path(), "live")}, {"region", "global"}, {"api_key", ""}};
  EXPECT_EQ(error_of<ValidationError>([&] { save(nothing); }), "请至少填写一个需要更新的 API 字段");
  EXPECT_EQ(save(Json{{"revision", revision_of(dir_.path(), "live")}, {"api_key", kFull.api_key}}),
            std::vector<std::string>{"api_key"});
}

TEST_F(CredentialStoreTest, StaleRevisionIsAConflictAndChangesNothing) {
  mark_managed();
  save(full_request("initial"));
  const std::string first = revision_of(dir_.path(), "live");
  save(Json{{"revision", first}, {"passphrase", "second-pass"}});
  const std::string stored = read_file(dir_ / "runtime" / "credentials.json");

  for (const Json& request : {Json{{"revision", first}, {"passphrase", "third"}}, Json{{"passphrase", "third"}},
                              Json{{"revision", "initial"}, {"passphrase", "third"}}}) {
    EXPECT_EQ(error_of<ConflictError>([&] { save(request); }), "API 配置已被其他页面修改，请重新读取后再保存")
        << request.dump();
  }
  EXPECT_EQ(read_file(dir_ / "runtime" / "credentials.json"), stored);
  // The other mode still starts from `initial`, and saving it keeps this one.
  const Json live_record = parse_json(stored)["live"];
  EXPECT_EQ(save(full_request("initial"), "demo").size(), 3u);
  EXPECT_EQ(parse_json(read_file(dir_ / "runtime" / "credentials.json"))["live"], live_record);
}

TEST_F(CredentialStoreTest, FieldTextRules) {
  const std::string text_message = "API 字段应为不含换行或控制字符的文本，最多 512 个字符";
  const std::string space_message = "API 字段开头或末尾不能包含空格";
  static const struct {
    const char* name;
    Json value;
    bool accepted;
    bool space;  // refused for white space rather than for its text
  } cases[] = {
      {"trailing space", "abc ", false, true},
      {"leading space", " abc", false, true},
      {"ideographic space at end", "abc\u3000", false, true},
      {"line feed", "ab\ncd", false, false},
      {"tab", "ab\tcd", false, false},
      {"513 characters", std::string(513, 'k'), false, false},
      {"number", 12345, false, false},
      {"null", nullptr, false, false},
      {"512 characters", std::string(512, 'k'), true, false},
      {"512 non-ASCII characters", [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\u00e9";
         return s;
       }(), true, false},
      {"inner space", "ab cd", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".account.json", "{}");
    Json request = full_request("initial");
    request["secret_key"] = c.value;
    if (c.accepted) {
      EXPECT_NO_THROW(save_credentials(dir.path(), "live", request)) << c.name;
      EXPECT_EQ(get_credentials(dir.path()).secret_key, c.value.get<std::string>()) << c.name;
    } else {
      EXPECT_EQ(error_of<ValidationError>([&] { save_credentials(dir.path(), "live", request); }),
                c.space ? space_message : text_message)
          << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "credentials.json")) << c.name;
    }
  }
}

TEST_F(CredentialStoreTest, RefusesBadModeAndRegion) {
  mark_managed();
  EXPECT_EQ(error_of<ValidationError>([&] { get_credentials(dir_.path(), "paper"); }), "交易环境无效");
  EXPECT_EQ(error_of<ValidationError>([&] { save(full_request("initial"), "Live"); }), "交易环境无效");
  EXPECT_EQ(error_of<ValidationError>([&] { api_domain(dir_.path(), ""); }), "交易环境无效");
  for (const Json& region : {Json("cn"), Json("EEA"), Json(nullptr)}) {
    Json request = full_request("initial");
    request["region"] = region;
    EXPECT_EQ(error_of<ValidationError>([&] { save(request); }),
              "API 地区无效，仅支持全球、欧洲、美国 / 澳大利亚站")
        << region.dump();
  }
  Json us = full_request("initial");
  us["region"] = "us";
  EXPECT_EQ(save(us), (std::vector<std::string>{"region", "api_key", "secret_key", "passphrase"}));
  EXPECT_EQ(api_domain(dir_.path(), "live"), kUsBaseUrl);
}

TEST_F(CredentialStoreTest, SavedFilesArePrivateAndHoldNoSecret) {
  mark_managed();
  save(full_request("initial"));
  const auto key = dir_ / "runtime" / "credentials.key";
  const auto store = dir_ / "runtime" / "credentials.json";
  EXPECT_EQ(testing::file_mode(key), 0600u);
  EXPECT_EQ(testing::file_mode(store), 0600u);
  const std::string key_text = read_file(key);
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_TRUE(FernetKey::parse(key_text).has_value());

  const std::string text = read_file(store);
  for (const std::string& value : {kFull.api_key, kFull.secret_key, kFull.passphrase}) {
    for (const std::string& form : {value, base64_encode(value), base64url_encode(value, false), hex_encode(value)}) {
      EXPECT_EQ(text.find(form.substr(0, form.size() - 2)), std::string::npos);
    }
  }
  Json record = parse_json(text)["live"];
  EXPECT_EQ(record["encoding"], "fernet");
  EXPECT_EQ(record["region"], "global");
  EXPECT_TRUE(get_credentials(dir_.path()) == kFull);
  EXPECT_TRUE(get_credentials(dir_.path(), "demo") == Credentials{});

  // The key is created once and then only read.
  save(Json{{"revision", revision_of(dir_.path(), "live")}, {"api_key", "another-key-value"}});
  EXPECT_EQ(read_file(key), key_text);
}

TEST_F(CredentialStoreTest, KeyFileFailures) {
  mark_managed();
  save(full_request("initial"));
  const auto key = dir_ / "runtime" / "credentials.key";
  const std::string exposed = "本机凭据密钥必须由服务用户持有，且仅允许该用户读写（0600）";

  ::chmod(key.c_str(), 0640);
  EXPECT_EQ(error_of<ConflictError>([&] { get_credentials(dir_.path()); }), exposed);
  EXPECT_EQ(error_of<ConflictError>([&] { credential_status(dir_.path()); }), exposed);
  EXPECT_EQ(error_of<ConflictError>([&] {
              save(Json{{"revision", revision_of(dir_.path(), "demo")}, {"api_key", "x"}});
            }),
            exposed);
  EXPECT_EQ(error_of<ConflictError>([&] { save(full_request("initial"), "demo"); }), exposed);
  ::chmod(key.c_str(), 0604);
  EXPECT_EQ(error_of<ConflictError>([&] { get_credentials(dir_.path()); }), exposed);
  ::chmod(key.c_str(), 0600);
  EXPECT_TRUE(get_credentials(dir_.path()) == kFull);

  const std::string original = read_file(key);
  std::filesystem::remove(key);
  EXPECT_EQ(error_of<ConflictError>([&] { get_credentials(dir_.path()); }),
            "缺少本机凭据加密密钥，请恢复 credentials.key");
  write_file(key, FernetKey::generate_text());
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(error_of<ConflictError>([&] { get_credentials(dir_.path()); }), "本机凭据加密密钥与数据不匹配");
  write_file(key, original);
  EXPECT_TRUE(get_credentials(dir_.path()) == kFull);
}

TEST_F(CredentialStoreTest, UnusableRecords) {
  mark_managed();
  static const struct {
    const char* document;
    const char* message;
  } cases[] = {
      {R"({"live": {"encoding": "dpapi", "data": "AAAA", "region": "global", "revision": "r"}})",
       "Windows 凭据须先在原机器解密，再迁移到本机加密存储"},
      {R"({"live": {"encoding": "rot13", "data": "AAAA"}})", "无法识别本机凭据存储格式"},
      {R"({"live": {"data": "AAAA"}})", "无法识别本机凭据存储格式"},
      {R"({"live": {"encoding": "fernet", "region": "global"}})", "本机凭据文件无法读取，请重新配置 API"},
      {R"({"live": "text"})", "本机凭据文件无法读取，请重新配置 API"},
      {R"({"live": )", "本机凭据文件无法读取，请重新配置 API"},
      {R"([])", "本机凭据文件无法读取，请重新配置 API"},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "runtime" / "credentials.json", c.document);
    EXPECT_EQ(error_of<ConflictError>([&] { get_credentials(dir_.path()); }), c.message) << c.document;
  }

  write_file(dir_ / "runtime" / "credentials.json", R"({"live": {"region": "cn", "encoding": "fernet"}})");
  EXPECT_EQ(error_of<ConflictError>([&] { api_domain(dir_.path()); }), "API 地区配置无效");
  write_file(dir_ / "runtime" / "credentials.json", R"({"live": {}})");  // an empty record is no record
  EXPECT_EQ(api_domain(dir_.path()), kGlobalBaseUrl);
  EXPECT_TRUE(get_credentials(dir_.path()) == Credentials{});
}

TEST_F(CredentialStoreTest, SaveFailsAtOnceWhileLockIsHeld) {
  mark_managed();
  FileLock lock(dir_ / "runtime" / "credentials.lock");
  lock.acquire();
  EXPECT_THROW(save(full_request("initial")), BusyError);
  lock.release();
  EXPECT_EQ(save(full_request("initial")).size(), 3u);
}

TEST(MaskApiKeyTest, ShowsLastFourOfLongKeysOnly) {
  static const struct {
    const char* key;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"abcd", "\u2022\u2022\u2022\u2022"},
      {"abcdefgh", "\u2022\u2022\u2022\u2022"},
      {"abcdefghi", "\u2022\u2022\u2022\u2022fghi"},
      {"abcdefghijkl", "\u2022\u2022\u2022\u2022ijkl"},
      {"密钥密钥密钥密钥", "\u2022\u2022\u2022\u2022"},
      {"密钥密钥密钥密钥钥", "\u2022\u2022\u2022\u2022钥密钥钥"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

}  // namespace
}  // namespace harbrook

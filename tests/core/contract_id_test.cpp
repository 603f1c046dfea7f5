#include "core/contract_id.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {
namespace {

constexpr const char* kUnsupported =
    "支持 USDT/USDC 线性永续、线性交割合约及 USD X-Perps，例如 BTC-USD_UM_XPERP-310404";

std::string error_of(const Json& id) {
  try {
    instrument_type(id);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ContractIdTest, ClassifiesSupportedIdentifiers) {
  static const struct {
    const char* id;
    const char* type;
  } cases[] = {
      {"BTC-USDT-SWAP", "SWAP"},
      {"ETH-USDC-SWAP", "SWAP"},
      {"1INCH-USDT-SWAP", "SWAP"},
      {"BTC-USDT-250627", "FUTURES"},
      {"BTC-USDC-250627", "FUTURES"},
      {"BTC-USD_UM_XPERP-310404", "FUTURES"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX-USDT-SWAP", "SWAP"},  // 24 characters of base
  };
  for (const auto& c : cases) EXPECT_EQ(instrument_type(c.id), c.type) << c.id;
}

TEST(ContractIdTest, RefusesEverythingElse) {
  static const char* const cases[] = {
      "BTC-USD-SWAP", "btc-usdt-swap", "BTC-USDT-25062", "BTC-USDT-SWAP ", " BTC-USDT-SWAP",
      "BTC-USDT-2506270", "-USDT-SWAP", "ABCDEFGHIJKLMNOPQRSTUVWXY-USDT-SWAP", "BTC-USD_UM_XPERP-SWAP",
      "BTC_X-USDT-SWAP", "BTC-USDT-SWAP\n", "", "BTC-USDT", "BTC-USDT-25O627",
  };
  for (const char* id : cases) EXPECT_EQ(error_of(id), kUnsupported) << '"' << id << '"';
  for (const Json& id : {Json(), Json(5), Json(true), Json::array({"BTC-USDT-SWAP"})}) {
    EXPECT_EQ(error_of(id), "合约名称无效") << id.dump();
  }
}

TEST(ContractIdTest, ContractTypesAreDistinctAndSorted) {
  Json ids = {"BTC-USDT-SWAP", "ETH-USDT-SWAP", "BTC-USDT-250627"};
  EXPECT_EQ(contract_types(ids), (std::vector<std::string>{"FUTURES", "SWAP"}));
  EXPECT_EQ(contract_types(Json::array({"BTC-USDT-SWAP"})), std::vector<std::string>{"SWAP"});
  EXPECT_TRUE(contract_types(Json::array()).empty());
  EXPECT_THROW(contract_types(Json::array({"BTC-USDT-SWAP", "btc"})), ValidationError);
}

TEST(ContractIdTest, FamilyDropsTheDate) {
  EXPECT_EQ(contract_family("BTC-USDT-250627"), "BTC-USDT");
  EXPECT_EQ(contract_family("BTC-USD_UM_XPERP-310404"), "BTC-USD_UM_XPERP");
}

}  // namespace
}  // namespace harbrook

// The market every new simulator starts with.

#include "simulator/exchange.h"

namespace okxsim {
namespace {

// Builds one instrument record under the field names the queries later match on, with each value
// kept as text. The last two parameters default to a live instrument of the normal rule type, so a
// row spells them out only when it differs.
Json row(const std::string& inst_type, const std::string& inst_id, const std::string& ct_type,
         const std::string& ct_val, const std::string& ct_val_ccy, const std::string& settle, const std::string& tick,
         const std::string& lot, const std::string& min_sz, const std::string& lever, const std::string& exp_time,
         const std::string& state = "live", const std::string& rule_type = "normal") {
  // The part before the last dash serves as both uly and instFamily: "BTC-USDT-SWAP" gives
  // "BTC-USDT".
  const std::string family = inst_id.substr(0, inst_id.rfind('-'));
  return Json{{"instType", inst_type}, {"instId", inst_id},   {"uly", family},           {"instFamily", family},
              {"baseCcy", ""},         {"quoteCcy", ""},      {"settleCcy", settle},     {"ctVal", ct_val},
              {"ctMult", "1"},         {"ctValCcy", ct_val_ccy}, {"ctType", ct_type},    {"listTime", "1611916828000"},
              {"expTime", exp_time},   {"lever", lever},      {"tickSz", tick},          {"lotSz", lot},
              {"minSz", min_sz},       {"state", state},      {"ruleType", rule_type},   {"alias", ""},
              {"maxLmtSz", "100000000"}, {"maxMktSz", "12000"}};
}

}  // namespace

std::vector<Json> seed_instruments(int64_t now_ms) {
  (void)now_ms;
  // Swaps pass an empty expTime, futures one in milliseconds. The linear rows size a contract in
  // the coin, so 0.01 BTC at 60000 is worth 600 USDT; the inverse row fixes it at 100 USD and
  // settles in BTC.
  return {
      row("SWAP", kSeedSwap, "linear", "0.01", "BTC", "USDT", "0.1", "0.01", "0.01", "100", ""),
      row("SWAP", kSeedSwap2, "linear", "0.1", "ETH", "USDT", "0.01", "0.01", "0.01", "100", ""),
      row("SWAP", kSeedUsdcSwap, "linear", "0.0001", "BTC", "USDC", "0.1", "0.01", "0.01", "100", ""),
      row("SWAP", kSeedInverse, "inverse", "100", "USD", "BTC", "0.1", "1", "1", "100", ""),
      row("SWAP", kSeedSuspended, "linear", "1", "LTC", "USDT", "0.01", "1", "1", "50", "", "suspend"),
      // 2030-12-27 and 2031-03-28 08:00 UTC
      row("FUTURES", kSeedFuture, "linear", "0.01", "BTC", "USDT", "0.1", "1", "1", "50", "1924588800000"),
      row("FUTURES", kSeedFuture2, "linear", "0.01", "BTC", "USDT", "0.1", "1", "1", "50", "1932451200000"),
      // 2031-04-04 08:00 UTC
      row("FUTURES", kSeedXperp, "linear", "0.0001", "BTC", "USDC", "0.1", "1", "1", "20", "1933056000000", "live",
          "xperp"),
      // 2024-06-28 08:00 UTC: expired but still listed, as during settlement
      row("FUTURES", kSeedExpired, "linear", "0.01", "BTC", "USDT", "0.1", "1", "1", "50", "1719561600000"),
  };
}

// Only the prefix decides, dash included, so swaps and futures on the same coin start level. An id
// with another prefix gets 100 instead of an error.
double seed_price(const std::string& inst_id) {
  if (inst_id.rfind("BTC-", 0) == 0) return 60000;
  if (inst_id.rfind("ETH-", 0) == 0) return 3000;
  if (inst_id.rfind("LTC-", 0) == 0) return 80;
  return 100;
}

}  // namespace okxsim

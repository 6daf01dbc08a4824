#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "platform/ManagedConfiguration.h"
#include "sabled/DeepLinkTarget.h"
#include "sabled/SableDPAppDeepLinkIngester.h"
#include "tests/support/VirtualDevice.h"

// What becomes of the deep links that applications drop: reports of which none tells what it answers.
namespace sable::test {
namespace {

using platform::PrivateReport;

/// How many of the reports, by their collector's estimate, answer `text`.
double estimate(const std::vector<platform::RandomizedAnswer>& answers, std::string_view text) {
  const auto count = static_cast<double>(std::ranges::count_if(answers, [&](const auto& answer) {
    return answer.bucket == platform::bucketUnderSeed(answer.seed, text);
  }));
  const auto total = static_cast<double>(answers.size());
  return (count - total / 8) / (0.5 - 0.125);
}

TEST(LocalRandomizer, LiesAsOftenAsItSaysAndItsReportsGiveTheCountsBack) {
  constexpr int kDraws = 100'000;
  platform::simulated::SimulatedRuntime runtime(7);
  const std::map<std::string, int> truth{
      {"org.a a.example.net", 60'000}, {"org.b b:", 30'000}, {"org.c c:", 10'000}};
  std::vector<platform::RandomizedAnswer> answers;
  std::array<int, platform::kRandomizerBuckets> distances{};
  for (const auto& [text, count] : truth) {
    for (int i = 0; i < count; ++i) {
      const auto answer = randomizedAnswer(runtime, text);
      ASSERT_LT(answer.bucket, platform::kRandomizerBuckets);
      ++distances[(answer.bucket - platform::bucketUnderSeed(answer.seed, text)) %
                  platform::kRandomizerBuckets];
      answers.push_back(answer);
    }
  }
  const auto sigma = [](double p) { return std::sqrt(kDraws * p * (1 - p)); };
  EXPECT_NEAR(distances[0], kDraws / 2.0, 3 * sigma(0.5));
  for (std::size_t i = 1; i < distances.size(); ++i) {
    EXPECT_NEAR(distances[i], kDraws / 14.0, 3 * sigma(1 / 14.0)) << i;
  }
  const double deviation = std::sqrt(kDraws) * 4 / 3;
  for (const auto& [text, count] : truth) EXPECT_NEAR(estimate(answers, text), count, 3 * deviation) << text;
  EXPECT_NEAR(estimate(answers, "org.d nobody.example.net"), 0, 3 * deviation);
}

TEST(LocalRandomizer, BucketsAreThoseThatACollectorComputes) {
  // printf '\x00\x00\x00\x00\x00\x00\x00\x01a' | sha256sum, and so on: the first digit pair modulo 8.
  EXPECT_EQ(platform::bucketUnderSeed(1, "a"), 0x3bu % 8);
  EXPECT_EQ(platform::bucketUnderSeed(0x0123456789abcdef, ""), 0x55u % 8);
}

TEST(DeepLinkTarget, TellsApplicationAndPlaceAndNothingOfTheContent) {
  const struct {
    std::string_view application, url, target;  // target: empty for none
  } cases[] = {
      {"org.a.Reader", "https://www.Example.org/secret/42?user=me#here", "org.a.Reader www.example.org"},
      {"org.a.Reader", "HTTP://example.org", "org.a.Reader example.org"},
      {"org.a.Reader", "https://xn--bcher-kva.example.org?q", "org.a.Reader xn--bcher-kva.example.org"},
      {"org.a.Reader", "Reader://article/42?token=1", "org.a.Reader reader:"},
      {"org.a.Reader", "reader:article/42", "org.a.Reader reader:"},
      {"org.a.Reader", "https://me:secret@example.org/", ""},
      {"org.a.Reader", "https://example.org@evil.net/", ""},
      {"org.a.Reader", "https://example.org:8443/", ""},
      {"org.a.Reader", "https://192.168.1.1/", ""},
      {"org.a.Reader", "https://[2001:db8::1]/", ""},
      {"org.a.Reader", "https://0x7f.1/", ""},
      {"org.a.Reader", "https://intranet/", ""},
      {"org.a.Reader", "https://printer.local/", ""},
      {"org.a.Reader", "https://abcdef.onion/", ""},
      {"org.a.Reader", "https://b\u00fccher.example.org/", ""},
      {"org.a.Reader", "https://exa mple.org/", ""},
      {"org.a.Reader", "https://-a.example.org/", ""},
      {"org.a.Reader", "https://example.org\\@evil.net", ""},
      {"org.a.Reader", "https:///example.org/", ""},
      {"org.a.Reader", "https:example.org", ""},
      {"org.a.Reader", "https://example..org/", ""},
      {"org.a.Reader", "https://example.org./", ""},
      {"org.a.Reader", "mailto:me@example.org", ""},
      {"org.a.Reader", "tel:+123", ""},
      {"org.a.Reader", "file:///home/me/a", ""},
      {"org.a.Reader", "reader://me@place/", ""},
      {"org.a.Reader", "no link", ""},
      {"org.a.Reader", "", ""},
      {"", "https://example.org/", ""},
      {"org.a Reader", "https://example.org/", ""},
  };
  for (const auto& [application, url, target] : cases) {
    EXPECT_EQ(deepLinkTarget({std::string(application), std::string(url)}).value_or(""), target) << url;
  }
  EXPECT_FALSE(deepLinkTarget({"org.a", "https://example.org/" + std::string(2048, 'x')}));
  EXPECT_FALSE(deepLinkTarget({std::string(200, 'a'), "https://example.org/"}));
}

/// A device into whose spool applications drop links; `secret` stands in each of them.
class DeepLinkTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "s3cr3t";

  void drop(const std::string& name, std::string_view text) {
    auto& files = device.platform.fileManager();
    ASSERT_TRUE(files.createDirectory(device.platform.deepLinks()));
    ASSERT_TRUE(files.writeAtomically(device.platform.deepLinks() / name, text));
  }
  void dropLink(int number, const std::string& host = "www.example.org", bool eligible = true) {
    const std::string url = "https://" + host + "/" + std::string(kSecret) + "/" + std::to_string(number);
    drop(
        "s3cr3t-" + std::to_string(number),
        json{{"bundle_id", "org.a.Reader"}, {"url", url}, {"eligible_for_public_indexing", eligible}}.dump());
  }
  const std::vector<PrivateReport>& reports() { return device.platform.differentialPrivacy().reports(); }
  std::size_t spooled() { return device.platform.fileManager().list(device.platform.deepLinks())->size(); }

  VirtualDevice device;
};

TEST_F(DeepLinkTest, ADaysLinksBecomeAFewReportsAndAreGone) {
  for (int i = 0; i < 10; ++i) dropLink(i, "host" + std::to_string(i) + ".example.org");
  for (int i = 10; i < 20; ++i) dropLink(i, "private.example.org", false);
  device.start();
  EXPECT_EQ(reports().size(), static_cast<std::size_t>(kSBLDeepLinkReportsPerDay));
  EXPECT_EQ(reports()[0].key, "com.kestrel.sable.deeplink");
  EXPECT_EQ(spooled(), 0u);
  EXPECT_TRUE(device.log.contains("deep links: 10 read, 10 refused, 0 deleted unread, 0 stuck"));
}

TEST_F(DeepLinkTest, EqualTargetsAreOneReport) {
  for (int i = 0; i < 3; ++i) dropLink(i);
  device.start();
  EXPECT_EQ(reports().size(), 1u);
  dropLink(4);
  device.advance(24h);
  EXPECT_EQ(reports().size(), 2u) << "another day";
}

TEST_F(DeepLinkTest, ADaysReportsAreSpentOnce) {
  const auto today = std::chrono::floor<std::chrono::days>(device.platform.runtime().now());
  device.platform.userDefaults().set("SBLDeepLinkReports",
                                     {{"day", today.time_since_epoch().count()}, {"reports", 3}});
  for (int i = 0; i < 10; ++i) dropLink(i, "host" + std::to_string(i) + ".example.org");
  device.start();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(spooled(), 0u);
}

TEST_F(DeepLinkTest, WhereDiagnosticsAreNotAllowedLinksAreDeletedUnread) {
  device.platform.managedConfiguration().values.diagnosticsAllowed = false;
  for (int i = 0; i < 5; ++i) dropLink(i);
  device.start();
  EXPECT_EQ(reports().size(), 0u);
  EXPECT_EQ(spooled(), 0u);
  EXPECT_TRUE(device.log.contains("deep links: 0 read, 0 refused, 5 deleted unread"));
  device.platform.managedConfiguration().change({.diagnosticsAllowed = true});
  device.advance(48h);
  EXPECT_EQ(reports().size(), 0u) << "nothing of before is told afterwards";
}

TEST_F(DeepLinkTest, WhatIsNoLinkIsDeletedAndHoldsNothingUp) {
  dropLink(1);
  const std::string link = device.platform.fileManager().files().begin()->second;
  drop("array", "[]");
  drop("broken", "{\"url\": \"https://www.example.org/s3cr3t");
  drop("deep", std::string(4000, '['));
  drop("empty", "");
  drop("huge", link + std::string(platform::DeepLinkSpool::kMaximumBytes, ' '));
  drop("types",
       R"({"bundle_id": 1, "url": ["https://s3cr3t.example.org"], "eligible_for_public_indexing": true})");
  drop(
      "unwilling",
      R"({"bundle_id": "org.a", "url": "https://s3cr3t.example.org", "eligible_for_public_indexing": "true"})");
  ASSERT_TRUE(device.platform.fileManager().createDirectory(device.platform.deepLinks() / "folder"));
  device.start();
  EXPECT_TRUE(device.log.contains("deep links: 1 read, 7 refused, 0 deleted unread, 1 stuck"));
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(device.log.count(kSecret), 0u);
}

TEST_F(DeepLinkTest, OldLinksAndMoreThanADaysAreNotRead) {
  dropLink(1);
  drop(".writing", "{\"url\": \"https://");
  device.advance(49h);
  for (int i = 1000; i < 1300; ++i) dropLink(i);
  drop(".new", "{\"url\": \"https://");
  device.start();
  EXPECT_TRUE(device.log.contains("deep links: 254 read, 2 refused, 46 deleted unread, 0 stuck"));
  EXPECT_EQ(spooled(), 1u) << "what is still being written";
}

TEST_F(DeepLinkTest, NoLinkIsWrittenOrSaidAnywhere) {
  device.start();
  auto& client = device.client();
  for (int day = 0; day < 30; ++day) {
    for (int i = 0; i < 10; ++i) {
      dropLink(i, "host" + std::to_string(i) + "." + std::string(kSecret) + ".org", i % 3 != 0);
    }
    drop("s3cr3t.json", "{s3cr3t");
    client.search("weather");
    device.advance(24h);
  }
  device.advance(24h);
  EXPECT_GT(reports().size(), 80u);
  EXPECT_EQ(spooled(), 0u);
  EXPECT_EQ(device.log.count(kSecret), 0u);
  for (const auto& [path, bytes] : device.platform.fileManager().files()) {
    EXPECT_EQ(path.native().find(kSecret), std::string::npos) << path;
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << path;
  }
  for (const auto& request : device.service.requests()) {
    EXPECT_EQ(request.request.url.find(kSecret), std::string::npos);
    EXPECT_EQ(request.request.headers.description().find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace sable::test

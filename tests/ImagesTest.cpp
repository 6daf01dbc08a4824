#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "SableKit/SBLClient.h"
#include "SableKit/SBLConstants.h"
#include "SableKit/SBLRelayCoding.h"
#include "SableKit/SBLRelayInterfaces.h"
#include "sabled/ClientStateManager.h"
#include "sabled/ImageFetcher.h"
#include "sabled/ImageLoad.h"
#include "tests/support/VirtualDevice.h"

// Images on the virtual device, asked for with the client library over the endpoint.
namespace sable::test {
namespace {

using platform::HTTPErrorCode;
using platform::HTTPRequest;
using platform::simulated::Scripted;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Le;
using testing::Pair;

SBLImageDescription at(std::string url) {
  return {std::move(url), std::nullopt};
}

Scripted redirectingTo(std::string location) {
  Scripted answer = answering("moved", 302);
  answer.headers.add("Location", std::move(location));
  return answer;
}

class Images : public testing::Test {
 protected:
  using Loaded = std::map<std::string, std::string>;

  Images() {
    device.bag["image_urls"] = {{"logo", "https://img.test/logo"}, {"far", "https://far.test/far"}};
    device.platform.userDefaults().setByUser("SBLUseBramble", false);
    device.service.on("/", [](const HTTPRequest& request) { return answering("bytes of " + request.url); });
  }

  /// Starts the daemon and lets an answer vouch for some hosts.
  void startVouchingFor(const std::vector<std::string>& hosts) {
    device.start();
    vouchFor(hosts);
    device.service.forgetRequests();
  }

  void vouchFor(const std::vector<std::string>& hosts) {
    json images = json::array();
    for (const std::string& host : hosts) images.push_back({{"url", "http://" + host + "/"}});
    device.service.on("/search", answering(json::array({{{"images", images}}}).dump()));
    device.client("com.kestrel.news", "News/1").search("images");
    device.run();
  }

  std::shared_ptr<SBLClient> application() {
    return SBLClient::create(device.platform.runtime(), device.platform.relay(),
                             "unix:path=/simulated/" + std::string(kSBLServiceName), {"app", "App/1"});
  }

  Loaded load(const std::vector<SBLImageDescription>& descriptions, platform::Duration wait = 30s) {
    const auto deadline = device.platform.runtime().ticks() + wait;
    std::optional<Loaded> loaded;
    const auto client = application();
    client->loadImages(descriptions, wait > 0s ? deadline : platform::MonotonicTime(),
                       [&](Expected<SBLClient::Images> images) {
                         ASSERT_TRUE(images) << images.error().description();
                         loaded.emplace();
                         for (const auto& [name, image] : *images) loaded->emplace(name, *image);
                       });
    EXPECT_TRUE(device.platform.runtime().runUntil([&] { return loaded.has_value(); }, 400s));
    client->disconnect();
    return loaded.value_or(Loaded());
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> urls;
    for (const auto& request : device.service.requests()) urls.push_back(request.request.url);
    return urls;
  }

  VirtualDevice device;
};

TEST_F(Images, OnlyThoseOfVouchedHostsAreEverAskedFor) {
  startVouchingFor({"img.test", "Dot.Test.", "[::1]", "127.0.0.1"});
  const struct {
    const char* url;
    const char* objection;  // null: it is delivered
  } cases[] = {
      {"http://img.test/a", nullptr},
      {"HTTPS://IMG.test:8443/a?b=c#d", nullptr},
      {"http://img.test./a", nullptr},
      {"http://dot.test/a", nullptr},
      {"http://user:word@img.test/a", nullptr},
      {"http://im%67.test/a", nullptr},
      {"http://[::1]:80/a", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/a", nullptr},
      {"http://2130706433/a", nullptr},  // 127.0.0.1, to a resolver
      {"http://evil.test/img.test", "host"},
      {"http://img.test@evil.test/a", "host"},
      {"http://img.test:80@evil.test/a", "host"},
      {"http://evil.test#@img.test/a", "host"},
      {"http://evil.test\\@img.test/a", "host"},
      {"http://img.test.evil.test/a", "host"},
      {"http://img.test../a", "host"},
      {"http://[::1/a", "host"},
      {"http:///img.test/a", "host"},
      {"http://img.test/a b", "host"},
      {"ftp://img.test/a", "scheme"},
      {"file:///etc/passwd", "scheme"},
      {"data:image/png;base64,aGk=", "scheme"},
      {"javascript:http://img.test/", "scheme"},
      {"//img.test/a", "scheme"},
      {"", "scheme"},
  };
  for (const auto& [url, objection] : cases) {
    device.service.forgetRequests();
    device.log.clear();
    const Loaded loaded = load({at(url)});
    if (objection == nullptr) {
      EXPECT_EQ(loaded, (Loaded{{url, std::string("bytes of ") + url}})) << url;
    } else {
      EXPECT_THAT(loaded, IsEmpty()) << url;
      EXPECT_THAT(asked(), IsEmpty()) << url;
      const std::string line = "loadImage with invalid " + std::string(objection) + ": " + url;
      EXPECT_EQ(device.log.count(line), 1u) << line;
      EXPECT_EQ(device.log.count(platform::LogLevel::fault), 1u) << url;
    }
  }
}

TEST_F(Images, AreKeyedByURLOrElseByIdentifier) {
  startVouchingFor({"img.test"});
  device.service.on("/gone", answering("not here", 404));
  const Loaded loaded = load({{"http://img.test/1", "logo"},
                              {"http://img.test/gone", "logo"},
                              {"nonsense", "far"},
                              {std::nullopt, "unknown"},
                              {},
                              at("http://img.test/2")});
  EXPECT_THAT(loaded, ElementsAre(Pair("http://img.test/1", "bytes of http://img.test/1"),
                                  Pair("http://img.test/2", "bytes of http://img.test/2"),
                                  Pair("logo", "bytes of https://img.test/logo")));
  EXPECT_TRUE(device.log.contains("mapping image url http://img.test/1 to 26 bytes of data"));
  EXPECT_TRUE(device.log.contains("mapping image id logo to 30 bytes of data"));
  EXPECT_EQ(device.sent("/far"), 0u) << "the bag alone vouches for nobody";
  device.service.on("/search", answering(R"([{"results": [{"images": [{"id": "far"}, {"url": "no"}]}]}])"));
  device.client().search("far");
  device.run();
  EXPECT_THAT(load({{std::nullopt, "far"}}), ElementsAre(Pair("far", "bytes of https://far.test/far")));

  EXPECT_THAT(load({{"http://img.test/1", "logo"}}), ElementsAre(Pair("http://img.test/1", testing::_)));
  EXPECT_THAT(load({}), IsEmpty());
}

TEST_F(Images, WithoutABagNothingIsLoaded) {
  device.service.on("/bag", answering("", 500));
  startVouchingFor({"img.test"});
  EXPECT_THAT(load({at("http://img.test/1")}), IsEmpty());
  EXPECT_EQ(device.sent("/1"), 0u);
}

TEST_F(Images, WhatIsLateIsLeftOutAndThereTheNextTimeThoughAskedForOnce) {
  startVouchingFor({"img.test"});
  device.service.on("/slow", after(2s, answering("slow")));
  const SBLImageDescription quick = at("http://img.test/quick"), slow = at("http://img.test/slow");
  EXPECT_THAT(load({quick, slow}, 0s), IsEmpty()) << "without waiting there is nothing yet";
  EXPECT_THAT(load({quick, slow}, 1s), ElementsAre(Pair(*quick.url, testing::_)));
  EXPECT_THAT(load({slow, slow}), ElementsAre(Pair(*slow.url, testing::_))) << "for all who want it";
  EXPECT_THAT(load({quick, slow}, 0s), testing::SizeIs(2)) << "memory needs no waiting";
  EXPECT_EQ(device.service.requests("/").size(), 2u);
}

TEST_F(Images, NoDeadlineOutlastsTheTimeoutOfARequest) {
  device.bag["request_timeout"] = 10;
  startVouchingFor({"img.test"});
  device.service.on("/never", after(1h, answering("never")));
  // Each step is quick enough; all of them together are not.
  device.service.on("/step",
                    [](const HTTPRequest& request) { return after(4s, redirectingTo(request.url + "x")); });
  const auto start = device.platform.runtime().ticks();
  EXPECT_THAT(load({at("http://img.test/never"), at("http://img.test/step")}, 1h), IsEmpty());
  EXPECT_LE(device.platform.runtime().ticks() - start, 11s);
}

TEST_F(Images, AreKeptForAnHourUnlessTheServiceForbidsIt) {
  startVouchingFor({"img.test"});
  Scripted secret = answering("secret");
  secret.headers.add("cache-control", "private, No-Store");
  device.service.on("/secret", secret);
  device.service.on("/failing", answering("", 200));
  const std::vector<SBLImageDescription> all{at("http://img.test/kept"), at("http://img.test/secret"),
                                             at("http://img.test/failing")};
  for (int i = 0; i < 2; ++i) EXPECT_THAT(load(all), testing::SizeIs(2));
  EXPECT_EQ(device.sent("/kept"), 1u);
  EXPECT_EQ(device.sent("/secret"), 2u);
  EXPECT_EQ(device.sent("/failing"), 2u);
  device.advance(1h);
  load(all);
  EXPECT_EQ(device.sent("/kept"), 2u);
}

TEST_F(Images, CriticalMemoryPressureEmptiesTheMemory) {
  startVouchingFor({"img.test"});
  auto& pressure = device.platform.memoryPressure();
  const std::size_t before = pressure.sources();
  load({at("http://img.test/1")});
  EXPECT_EQ(pressure.sources(), before + 1) << "watched while there is something to drop";
  pressure.fireCritical();
  device.run();
  EXPECT_EQ(pressure.sources(), before);
  load({at("http://img.test/1")});
  EXPECT_EQ(device.sent("/1"), 2u);
  EXPECT_EQ(pressure.sources(), before + 1);
}

TEST_F(Images, RedirectsAreFollowedOnlyToVouchedHosts) {
  startVouchingFor({"img.test", "other.test"});
  const struct {
    const char* location;
    const char* expected;  // null: not delivered
    std::size_t requests;
  } cases[] = {
      {"http://other.test/final", "bytes of http://other.test/final", 2},
      {"final?x", "bytes of http://img.test/final?x", 2},
      {"//OTHER.test:81/final", "bytes of http://OTHER.test:81/final", 2},
      {"http://evil.test/final", nullptr, 1},
      {"//evil.test/final", nullptr, 1},
      {"http://other.test@evil.test/", nullptr, 1},
      {"ftp://other.test/final", nullptr, 1},
      {"file:///etc/passwd", nullptr, 1},
      {"http://[::", nullptr, 1},
      {"/from", nullptr, 6},
  };
  for (const auto& [location, expected, requests] : cases) {
    device.service.forgetRequests();
    device.service.on("/from", redirectingTo(location));
    const Loaded loaded = load({at("http://img.test/from"), at("http://img.test/fine")});
    Loaded wanted{{"http://img.test/fine", "bytes of http://img.test/fine"}};
    if (expected != nullptr) wanted.emplace("http://img.test/from", expected);
    EXPECT_EQ(loaded, wanted) << location;
    EXPECT_EQ(device.service.requests("/").size() - device.sent("/fine"), requests) << location;
    for (const std::string& url : asked()) EXPECT_EQ(url.find("evil"), std::string::npos) << url;
    device.platform.memoryPressure().fireCritical();
    device.run();
  }
  EXPECT_EQ(device.log.count("loadImage with invalid host: "), 4u);
  EXPECT_EQ(device.log.count("loadImage with invalid scheme: "), 2u);
}

TEST_F(Images, WhatIsNoImageCostsNoOther) {
  startVouchingFor({"img.test"});
  device.service.on("/404", answering("no", 404));
  device.service.on("/206", answering("part", 206));
  device.service.on("/empty", answering(""));
  device.service.on("/huge", answering(std::string(ImageFetcher::kMaximumImageBytes + 1, 'x')));
  device.service.on("/large", answering(std::string(ImageFetcher::kMaximumImageBytes, 'x')));
  device.service.on("/reset", failing(HTTPErrorCode::connectionLost));
  std::vector<SBLImageDescription> all;
  for (const char* path : {"404", "206", "empty", "huge", "large", "reset", "fine"}) {
    all.push_back(at(std::string("http://img.test/") + path));
  }
  EXPECT_THAT(load(all), ElementsAre(Pair("http://img.test/fine", testing::_),
                                     Pair("http://img.test/large", testing::_)));
}

TEST_F(Images, GoThroughThePrivacyProxyWhereOneIsWanted) {
  device.platform.userDefaults().setByUser("SBLUseBramble", true);
  device.bag["bramble"] = {{"proxy", "http://proxy.test:8080"}, {"enabled", true}};
  startVouchingFor({"img.test"});
  load({at("http://img.test/1")});
  EXPECT_EQ(device.service.requests("/1").back().proxyURL, "http://proxy.test:8080");
  EXPECT_EQ(device.log.count("Enabling Bramble for #image request failed."), 0u);

  ASSERT_TRUE(device.platform.networkServiceProxy().setConfiguration("sabled", nullptr));
  EXPECT_THAT(load({at("http://img.test/2"), at("http://img.test/3")}), testing::SizeIs(2));
  EXPECT_EQ(device.service.requests("/2").back().proxyURL, "");
  EXPECT_EQ(device.log.count("Enabling Bramble for #image request failed."), 1u) << "not for every image";
}

TEST_F(Images, TwoHundredArriveWithAFewTransfersAtATime) {
  startVouchingFor({"img.test", "other.test", "third.test"});
  device.service.setDefaultLatency(100ms);
  std::vector<SBLImageDescription> all;
  for (int i = 0; i < 198; ++i) {
    const char* host = std::array{"img", "other", "third"}[static_cast<std::size_t>(i % 3)];
    all.push_back(at("http://" + std::string(host) + ".test/" + std::to_string(i)));
  }
  EXPECT_THAT(load(all), testing::SizeIs(198));
  std::map<platform::MonotonicTime, std::size_t> rounds;
  std::map<std::pair<platform::MonotonicTime, std::string>, std::size_t> roundsOfHosts;
  for (const auto& request : device.service.requests()) {
    ++rounds[request.time];
    ++roundsOfHosts[{request.time, request.request.url.substr(0, 10)}];
  }
  EXPECT_GE(rounds.size(), 7u);
  EXPECT_THAT(rounds, Each(Pair(testing::_, Le(ImageFetcher::kMaximumRunning))));
  EXPECT_THAT(roundsOfHosts, Each(Pair(testing::_, Le(ImageFetcher::kMaximumRunningPerHost))));
}

TEST_F(Images, ASilentHostKeepsNoOtherWaiting) {
  startVouchingFor({"silent.test", "img.test"});
  device.service.on("/silent", after(1h, answering("")));
  std::vector<SBLImageDescription> all;
  for (int i = 0; i < 40; ++i) all.push_back(at("http://silent.test/silent" + std::to_string(i)));
  load(all, 0s);
  EXPECT_THAT(load({at("http://img.test/1")}, 1s), testing::SizeIs(1));
}

TEST_F(Images, ACallIsBoundedInNumberAndBytes) {
  startVouchingFor({"img.test"});
  std::vector<SBLImageDescription> many(kMaximumImagesPerCall + 10);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = at("http://img.test/" + std::to_string(i));
  EXPECT_THAT(load(many), testing::SizeIs(kMaximumImagesPerCall));
  EXPECT_TRUE(device.log.contains("266 images asked for at once, 10 are not looked at"));
  EXPECT_THAT(load({at("http://img.test/" + std::string(ImageLoad::kMaximumURLBytes, 'x'))}), IsEmpty());

  device.service.on("/large", answering(std::string(ImageFetcher::kMaximumImageBytes, 'x')));
  std::vector<SBLImageDescription> large;
  for (int i = 0; i < 5; ++i) large.push_back(at("http://img.test/large" + std::to_string(i)));
  EXPECT_THAT(load(large), testing::SizeIs(3));
  EXPECT_EQ(device.log.count("is left out: the reply is full"), 2u);
}

TEST_F(Images, AnswersVouchForSoManyHostsAndNoMore) {
  device.start();
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < kMaximumImageHosts + 5; ++i) hosts.push_back(std::to_string(i) + ".test");
  vouchFor(hosts);
  EXPECT_EQ(device.assembly().clientStateManager->validImageHosts().size(), kMaximumImageHosts);
  EXPECT_EQ(device.log.count("no more are added"), 1u);
}

TEST_F(Images, AClientThatLeavesWhileItWaitsFreesItsPlace) {
  startVouchingFor({"img.test"});
  device.service.on("/silent", after(1h, answering("")));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<platform::RelayConnection>> open;
    const auto endpoint = *device.client().endpoint();
    for (int i = 0; i < 10; ++i) {
      auto connection = *device.platform.relay().connectAs(endpoint, {100, 1000});
      connection->setInvalidationHandler([] {});
      connection->resume();
      connection->call(kSBLEndpointRelay, SBLEndpointRelay::loadImages,
                       {encodeImageDescriptions({at("http://img.test/silent")}), UINT64_MAX}, 1s,
                       [](auto) {});
      open.push_back(std::move(connection));
    }
    device.advance(100ms);
    for (const auto& connection : open) connection->invalidate();
    device.advance(20s);
  }
  EXPECT_EQ(device.log.count("endpoint semaphore timeout"), 0u);
  EXPECT_THAT(load({at("http://img.test/1")}), testing::SizeIs(1));
}

}  // namespace
}  // namespace sable::test

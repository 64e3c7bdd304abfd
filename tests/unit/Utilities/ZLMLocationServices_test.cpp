/*
 * Drives ZLMLocationServices through a fake location source and a manually set clock. Tests switch
 * services on, start the service, deliver fixes, headings or errors through env.location, and read
 * back what the service reports. They cover the age limit on fixes, the choice of heading, error
 * codes, and starting and stopping. A host-supplied provider then checks that no service lock is
 * held during calls into the host, and the last tests run the service from many threads.
 */
#include "Utilities/ZLMLocationServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using platform::HeadingReading;
using platform::LocationFix;

class LocationTest : public ::testing::Test {
 protected:
  // With a manual clock, time stands still between stamping a fix and delivering it, so the age
  // limits can be tested to the millisecond. Services and headings are switched on here, and tests
  // of the disabled state switch them off again.
  LocationTest() : env(/*manualClock=*/true) {
    env.location->setServicesEnabled(true);
    env.location->setHeadingAvailable(true);
  }

  // A fix whose five values are all `v`, stamped `offset` from the clock's now.
  LocationFix fix(double v, platform::Duration offset = 0s) {
    LocationFix f;
    // Equal values let a reader detect a mixture of two fixes by comparing the fields with one
    // another.
    f.latitude = f.longitude = f.altitude = f.horizontalAccuracy = f.verticalAccuracy = v;
    f.timestamp =
        env.clock->wallNow() + std::chrono::duration_cast<platform::WallTime::duration>(offset);
    return f;
  }

  // Members are initialised in declaration order, so the environment must stay above the service
  // reference for shared() to be called with it in place.
  test::TestEnvironment env;
  ZLMLocationServices& service = ZLMLocationServices::shared();
};

TEST_F(LocationTest, LocationDictionaryHasTheFiveKeysInOrder) {
  service.startUpdatingLocation();
  LocationFix f;
  f.latitude = 47.37;
  f.longitude = 8.54;
  f.altitude = 408.5;
  f.horizontalAccuracy = 5;
  f.verticalAccuracy = 3.25;
  f.timestamp = env.clock->wallNow();
  env.location->deliverLocations({f});

  ASSERT_TRUE(ZLMLocationServices::isLocationAvailable());
  const auto dict = service.getDeviceLocation();
  ASSERT_TRUE(dict);
  // Comparing the dumped text checks key order as well as values. The accuracy set as 5 appears as
  // 5.0 because the field is a double.
  EXPECT_EQ(dict->dump(), R"({"latitude":47.37,"longitude":8.54,"altitude":408.5,"accuracy":5.0,)"
                          R"("altitude_accuracy":3.25})");
  const auto object = service.getDeviceLocationObject();
  ASSERT_TRUE(object.fix);
  EXPECT_FALSE(object.errorCode);
  EXPECT_EQ(object.fix->latitude, 47.37);
}

TEST_F(LocationTest, FixesMoreThanFifteenSecondsFromNowAreIgnored) {
  service.startUpdatingLocation();
  // Both ends of the window are inclusive: 15 s either way is accepted, 15001 ms either way is
  // not.
  const struct {
    platform::Duration offset;
    bool accepted;
  } cases[] = {
      {0s, true},    {-15s, true}, {15s, true},      {-15001ms, false},
      {-16s, false}, {16s, false}, {15001ms, false}, {-14999ms, true},
  };
  double value = 0;
  double current = 0;  // the latitude of the last accepted fix
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.offset).count());
    // Values count up from 1, so 0 can stand for "no fix" below. The first three rows are accepted
    // and leave 3; rows four to seven are rejected and must still show 3; the eighth brings 8.
    env.location->deliverLocations({fix(++value, c.offset)});
    if (c.accepted) current = value;
    EXPECT_EQ(service.lastLocation() ? service.lastLocation()->latitude : 0, current);
    const auto dict = service.getDeviceLocation();
    EXPECT_EQ(dict ? (*dict)["latitude"].get<double>() : 0, current);
  }
}

TEST_F(LocationTest, OnlyTheLastFixOfADeliveryCounts) {
  service.startUpdatingLocation();
  env.location->deliverLocations({fix(1), fix(2), fix(3)});
  EXPECT_EQ((*service.getDeviceLocation())["latitude"], 3.0);
  // A stale last fix discards the delivery even when earlier ones are fresh.
  env.location->deliverLocations({fix(4), fix(5, -60s)});
  EXPECT_EQ((*service.getDeviceLocation())["latitude"], 3.0);
  // An empty delivery keeps what is there.
  env.location->deliverLocations({});
  EXPECT_EQ((*service.getDeviceLocation())["latitude"], 3.0);
  EXPECT_EQ(service.lastLocation()->latitude, 3.0);
}

TEST_F(LocationTest, Headings) {
  service.startUpdatingLocation();
  // Row order matters, because the service keeps its heading between deliveries: the third row
  // expects the 45 left by the second.
  const struct {
    HeadingReading reading;
    double expected;
  } cases[] = {
      {{90, 80, 5}, 90},    // the true heading when it is above 0
      {{0, 45, 5}, 45},     // a true heading of exactly 0 gives the magnetic one
      {{120, 10, -1}, 45},  // invalid accuracy: unchanged
      {{-1, 30, 0}, 30},    // no true heading (negative): magnetic
      {{359.5, 1, 0}, 359.5},
  };
  EXPECT_EQ(service.getDeviceHeading(), 0);
  for (const auto& c : cases) {
    env.location->deliverHeading(c.reading);
    EXPECT_EQ(service.getDeviceHeading(), c.expected);
  }
  env.location->setHeadingAvailable(false);
  // Unavailable headings are reported as 0, but the stored reading is kept and lastHeading still
  // returns it.
  EXPECT_EQ(service.getDeviceHeading(), 0);
  EXPECT_EQ(service.lastHeading(), 359.5);
}

TEST_F(LocationTest, DeniedAccessDropsTheDictionaryOtherErrorsKeepIt) {
  service.startUpdatingLocation();
  env.location->deliverLocations({fix(7)});

  // Code 0 is recorded without hiding the fix, whereas code 1 below withdraws the dictionary and
  // makes the object carry the code instead of a fix.
  env.location->deliverError(0);
  EXPECT_EQ(service.locationErrorCode(), 0);
  EXPECT_TRUE(service.getDeviceLocation());
  EXPECT_TRUE(service.getDeviceLocationObject().fix);

  env.location->deliverError(1);
  EXPECT_FALSE(service.getDeviceLocation());
  EXPECT_FALSE(ZLMLocationServices::isLocationAvailable());
  const auto object = service.getDeviceLocationObject();
  EXPECT_FALSE(object.fix);
  EXPECT_EQ(object.errorCode, 1);
  // The fix itself stays.
  ASSERT_TRUE(service.lastLocation());
  EXPECT_EQ(service.lastLocation()->latitude, 7);

  // A new start clears the code; a new fix brings the dictionary back.
  service.startUpdatingLocation();
  // The start resets the code to 0 but does not bring the old fix back into view, so the object
  // still has no fix and reports 0.
  EXPECT_EQ(service.getDeviceLocationObject().errorCode, 0);
  env.location->deliverLocations({fix(8)});
  EXPECT_EQ((*service.getDeviceLocation())["latitude"], 8.0);
}

TEST_F(LocationTest, StartAndStop) {
  // Before the first start the code is an empty optional, which differs from the 0 that a start
  // leaves behind.
  EXPECT_FALSE(service.locationErrorCode());
  EXPECT_FALSE(service.getDeviceLocationObject().errorCode);
  service.stopUpdatingLocation();  // nothing to stop yet
  EXPECT_FALSE(service.hasLocationManager());

  service.startUpdatingLocation();
  env.location->deliverError(0);
  service.startUpdatingLocation();
  EXPECT_EQ(service.locationErrorCode(), 0);
  EXPECT_EQ(env.location->updatingManagers(), 1);  // one manager, however often started

  env.location->deliverLocations({fix(3)});
  service.stopUpdatingLocation();
  EXPECT_EQ(env.location->updatingManagers(), 0);
  // Deliveries after the stop must not reach the service, so the latitude stays 3 and the heading
  // stays 0.
  env.location->deliverLocations({fix(4)});
  env.location->deliverHeading({10, 10, 1});
  // What was accepted before the stop is still served.
  EXPECT_EQ((*service.getDeviceLocation())["latitude"], 3.0);
  EXPECT_EQ(service.lastHeading(), 0);

  service.startUpdatingLocation();
  EXPECT_EQ(env.location->updatingManagers(), 1);
}

TEST_F(LocationTest, DisabledServices) {
  env.location->setServicesEnabled(false);
  // With services off, a start creates no manager but still sets the code to 0.
  service.startUpdatingLocation();
  EXPECT_FALSE(service.hasLocationManager());
  EXPECT_EQ(service.locationErrorCode(), 0);

  env.location->setServicesEnabled(true);
  service.startUpdatingLocation();
  env.location->deliverLocations({fix(1)});
  env.location->deliverHeading({20, 0, 1});
  // Availability is checked when reading: the fix and heading already accepted disappear without a
  // stop or an error.
  env.location->setServicesEnabled(false);
  EXPECT_FALSE(ZLMLocationServices::isLocationAvailable());
  EXPECT_FALSE(service.getDeviceLocation());
  EXPECT_FALSE(service.getDeviceLocationObject().fix);
  EXPECT_EQ(service.getDeviceLocationObject().errorCode, 0);
  EXPECT_EQ(service.getDeviceHeading(), 0);
}

TEST_F(LocationTest, PermissionByAuthorizationStatus) {
  // The index is the authorization status, so only 3 and 4 count as permitted.
  const bool expected[] = {false, false, false, true, true};
  for (int status = 0; status <= 4; ++status) {
    env.location->setAuthorizationStatus(status);
    EXPECT_EQ(ZLMLocationServices::isLocationPermitted(), expected[status]) << status;
  }
}

TEST_F(LocationTest, DestroyedInstanceNoLongerListens) {
  // The test needs an instance it can destroy, which the shared one is not. The shared one has not
  // been started here, so the manager count of 1 belongs to this instance.
  auto own = ZLMLocationServices::create();
  own->startUpdatingLocation();
  EXPECT_EQ(env.location->updatingManagers(), 1);
  own.reset();
  EXPECT_EQ(env.location->updatingManagers(), 0);
  env.location->deliverLocations({fix(1)});  // must reach nothing
}

// A host's location source whose manager, whenever the library calls it, hands a call on the
// location service to another of the host's threads and waits for it.
class HostLocation final : public platform::LocationProvider {
 public:
  HostLocation(ZLMLocationServices& service, test::OtherThread& other)
      : service_(service), other_(other) {}
  bool locationServicesEnabled() override { return true; }
  int authorizationStatus() override { return platform::kLocationAuthorizedAlways; }
  bool headingAvailable() override { return true; }
  std::unique_ptr<platform::LocationManager> makeManager() override {
    probe("makeManager");
    return std::make_unique<Manager>(*this);
  }

  bool probing = true;
  std::vector<std::string> calls;    // what the library called, in order
  std::vector<std::string> blocked;  // the calls that found a lock of the service held

 private:
  class Manager final : public platform::LocationManager {
   public:
    explicit Manager(HostLocation& host) : host_(host) {}
    // The delegate is not kept, so this manager never reports anything back; only the calls made
    // to it matter.
    void setDelegate(std::weak_ptr<platform::LocationDelegate>) override {
      host_.probe("setDelegate");
    }
    void setDistanceFilterNone() override { host_.probe("setDistanceFilterNone"); }
    void setDesiredAccuracyBest() override { host_.probe("setDesiredAccuracyBest"); }
    void setHeadingFilter(double) override { host_.probe("setHeadingFilter"); }
    void startUpdatingLocation() override { host_.probe("startUpdatingLocation"); }
    void stopUpdatingLocation() override { host_.probe("stopUpdatingLocation"); }
    void startUpdatingHeading() override { host_.probe("startUpdatingHeading"); }
    void stopUpdatingHeading() override { host_.probe("stopUpdatingHeading"); }

   private:
    HostLocation& host_;
  };

  // Records the call, then has the other thread use two getters of the service while the library
  // is still inside this call. If the library held a lock those getters need, they could not
  // finish, and runs returning false marks the call as blocked.
  void probe(const char* call) {
    if (!probing) return;
    calls.push_back(call);
    // One blocked call proves it; the others would only wait again.
    if (!blocked.empty()) return;
    if (!other_.runs([this] {
          service_.hasLocationManager();
          service_.lastLocation();
        })) {
      blocked.push_back(call);
    }
  }

  ZLMLocationServices& service_;
  test::OtherThread& other_;
};

TEST(ZLMLocationServicesHost, CallsTheHostsManagerWithNoLockHeld) {
  test::TestEnvironment env;
  test::OtherThread other;
  auto service = ZLMLocationServices::create();
  auto host = std::make_shared<HostLocation>(*service, other);
  env.env().setLocation(host);

  service->startUpdatingLocation();
  service->stopUpdatingLocation();
  host->probing = false;  // the service goes next, and with it the manager's delegate
  // The order is part of the check: delegate and filters are set before the updates they affect
  // are started, and location stops before heading.
  EXPECT_EQ(host->calls,
            (std::vector<std::string>{"makeManager", "setDelegate", "setDistanceFilterNone",
                                      "setDesiredAccuracyBest", "startUpdatingLocation",
                                      "setHeadingFilter", "startUpdatingHeading",
                                      "stopUpdatingLocation", "stopUpdatingHeading"}));
  EXPECT_EQ(host->blocked, std::vector<std::string>{});
}

TEST(ZLMLocationServicesShared, FirstCallsRacingMakeOneInstance) {
  test::TestEnvironment env;
  constexpr int kThreads = 16;
  // Sized up front so that every thread writes only its own slot; the slots are read after the
  // joins, so no lock is needed.
  std::vector<const ZLMLocationServices*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &ZLMLocationServices::shared();
    });
  }
  // Threads spin until this flag is set, which makes their first calls to shared() likely to
  // overlap.
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const ZLMLocationServices*>(seen.begin(), seen.end()).size(), 1u);
}

// Fixes, headings, errors, starts and stops from several threads while others read: every
// dictionary read must come from one fix (all five values equal), never a mix.
TEST_F(LocationTest, ConcurrentReplaceAndRead) {
  service.startUpdatingLocation();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= 2000; ++i) {
        // Writers use separate ranges, so no two fixes share a value: writer 2 at step 5 sends
        // 20005, and steps end at 2000, well below the spacing of 10000. The clock does not move,
        // so no fix is too old.
        env.location->deliverLocations({fix(w * 10000 + i)});
        // Only code 0 is sent, as code 1 would withdraw the dictionary the readers are checking.
        if (i % 50 == 0) env.location->deliverError(0);
        if (i % 7 == 0) env.location->deliverHeading({double(i % 360) + 1, 0, 1});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      service.startUpdatingLocation();
      if (i % 3 == 0) service.stopUpdatingLocation();
    }
    service.startUpdatingLocation();
  });
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (auto d = service.getDeviceLocation()) {
          const double v = (*d)["latitude"].get<double>();
          for (const char* k : {"longitude", "altitude", "accuracy", "altitude_accuracy"}) {
            if ((*d)[k].get<double>() != v) ++torn;
          }
        }
        const auto object = service.getDeviceLocationObject();
        if (object.fix && (object.fix->verticalAccuracy != object.fix->latitude)) ++torn;
        // An object carries either a fix or an error code, so seeing both also counts as torn.
        if (object.fix && object.errorCode) ++torn;
        (void)service.getDeviceHeading();
        ++reads;
      }
    });
  }
  // The first five threads are the four writers and the one that starts and stops. They end by
  // themselves and are joined first, so the readers keep running against live changes until stop
  // is set.
  for (size_t i = 0; i < 5; ++i) threads[i].join();
  stop.store(true);
  for (size_t i = 5; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one completed read, a torn count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(service.getDeviceLocation());
}

}  // namespace
}  // namespace zlm

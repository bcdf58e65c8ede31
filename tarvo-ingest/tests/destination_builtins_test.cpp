#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/builtin_texts.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/file/objects.hpp"

namespace {

using namespace tarvo_ingest::destination;

}  // namespace

TEST(BuiltinDestinations, EveryTextLoadsUnderItsName) {
  const std::vector<std::string> names = {
      "braze",    "customerio", "google_ads", "google_analytics_4", "hubspot",       "klaviyo",      "linkedin_ads",
      "meta_ads", "mixpanel",   "onesignal",  "openai_ads",         "pinterest_ads", "snapchat_ads", "tiktok_ads"};
  std::vector<std::string> found;
  for (const auto& [name, text] : builtin_destination_texts()) {
    found.emplace_back(name);
    auto loaded = DestinationFile::load(text);
    ASSERT_TRUE(loaded) << name << ":\n" << loaded.error().text();
    EXPECT_EQ(loaded->id(), name);
    EXPECT_EQ(loaded->manifest.version, 1u);
    EXPECT_EQ(DestinationFile::load(text)->digest, loaded->digest);
  }
  EXPECT_EQ(found, names);
}

TEST(BuiltinDestinations, BundledIsBuiltOnceInTableOrder) {
  const auto& first = bundled();
  ASSERT_EQ(first.size(), 14u);
  EXPECT_EQ(&first, &bundled());
  EXPECT_EQ(first.front().id(), "braze");
  EXPECT_EQ(first.back().id(), "tiktok_ads");
  EXPECT_EQ(find_bundled("hubspot"), &first[4]);
  EXPECT_EQ(find_bundled("bigquery"), nullptr);
}

TEST(BuiltinDestinations, OnlyAnalyticsEventsAreUnsafeAndIncrementalOnly) {
  std::vector<std::string> unsafe;
  for (const auto& file : bundled())
    for (const auto& [name, object] : file.objects)
      if (object.resend == Resend::Unsafe && object.modes == std::vector{Mode::Incremental})
        unsafe.push_back(file.id() + "." + name);
  EXPECT_EQ(unsafe, std::vector<std::string>{"google_analytics_4.events"});
}

TEST(BuiltinDestinations, HubspotContactsUpdateFirst) {
  const auto& contacts = find_bundled("hubspot")->objects[0].second;
  auto shape = contacts.shape(std::nullopt);
  ASSERT_TRUE(shape && shape->lookup);
  EXPECT_EQ(shape->request.url, "/crm/v3/objects/contacts/batch/update");
  EXPECT_EQ(shape->lookup->missing, "not found in HubSpot");
  EXPECT_EQ(contacts.shape("upsert")->request.url, "/crm/v3/objects/contacts/batch/upsert");
}

TEST(BuiltinDestinations, DescriptionsNameObjectsAndActions) {
  auto info = find_bundled("google_analytics_4")->info();
  EXPECT_EQ(info.role, "destination");
  EXPECT_EQ(info.display_name, "Google Analytics 4");
  ASSERT_EQ(info.objects.size(), 1u);
  EXPECT_TRUE(info.actions.empty());
  EXPECT_EQ((*info.objects[0])["name"], "events");
  EXPECT_EQ((*info.objects[0])["key"], nullptr);
  auto braze = find_bundled("braze")->info();
  ASSERT_EQ(braze.actions.size(), 1u);
  EXPECT_EQ((*braze.actions[0])["toolSchema"]["name"], "braze.trigger_campaign");
}

TEST(BuiltinDestinations, HostsAreTheServicesOwn) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"customerio", {"track.customer.io", "track-eu.customer.io", "api.customer.io", "api-eu.customer.io"}},
      {"google_analytics_4", {"www.google-analytics.com"}},
      {"hubspot", {"api.hubapi.com"}},
      {"klaviyo", {"a.klaviyo.com"}},
      {"linkedin_ads", {"api.linkedin.com"}},
      {"meta_ads", {"graph.facebook.com"}},
      {"onesignal", {"api.onesignal.com", "onesignal.com"}},
      {"openai_ads", {"bzr.openai.com"}},
      {"pinterest_ads", {"api.pinterest.com"}},
      {"snapchat_ads", {"tr.snapchat.com"}},
      {"tiktok_ads", {"business-api.tiktok.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_bundled(c.name)->manifest.hosts, c.hosts) << c.name;
  EXPECT_EQ(find_bundled("braze")->manifest.hosts.size(), 9u);
  EXPECT_EQ(find_bundled("mixpanel")->manifest.hosts.size(), 6u);
}

TEST(BuiltinDestinationsDeathTest, FaultyBuiltinStopsTheProgram) {
  const std::string good(builtin_destination_texts()[0].text);
  const std::vector<BuiltinText> renamed = {{"brazer", good}};
  EXPECT_DEATH(load_builtins(renamed), "destination brazer: id differs from its folder");
  const std::vector<BuiltinText> broken = {{"braze", "- a\n"}};
  EXPECT_DEATH(load_builtins(broken), "destination braze: a destination file is a YAML mapping");
}

// The control records exchanged with the control server. The agent reads
// SiteConfig (with EdgeRef and MailSpec) and writes SiteReport (with
// Container, ContainerPort and DiscoveredService). Lists and maps that are
// always written are optional so that "none" (null) and "empty" ([] or {})
// stay distinct.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "copse/base/json.hpp"

namespace copse::model {

using json::F;
using json::OmitEmpty;

struct EdgeRef {
  std::string ID;
  std::string Name;
  std::string Endpoint;   // host:port of the edge's WireGuard socket; may be empty
  std::string PublicKey;  // standard base64
  std::string IP;         // the edge's tunnel address
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &EdgeRef::ID), F("name", &EdgeRef::Name), F("endpoint", &EdgeRef::Endpoint),
                      F("publicKey", &EdgeRef::PublicKey), F("ip", &EdgeRef::IP)};
  }
  friend bool operator==(const EdgeRef&, const EdgeRef&) = default;
};

struct MailSpec {
  std::string ID;
  std::string EdgeID;
  std::string Listen;
  std::string Username;
  std::string Password;
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &MailSpec::ID), F("edgeId", &MailSpec::EdgeID), F("listen", &MailSpec::Listen),
                      F("username", &MailSpec::Username, OmitEmpty),
                      F("password", &MailSpec::Password, OmitEmpty)};
  }
  friend bool operator==(const MailSpec&, const MailSpec&) = default;
};

struct SiteConfig {
  int64_t Version = 0;
  std::string SiteID;
  std::string TunnelIP;  // empty: no tunnel
  std::vector<EdgeRef> Edges;
  std::string UpdateID;  // an update requested from the dashboard
  std::vector<MailSpec> MailEgress;
  static constexpr auto JsonFields() {
    return std::tuple{F("version", &SiteConfig::Version),     F("siteId", &SiteConfig::SiteID),
                      F("tunnelIp", &SiteConfig::TunnelIP),   F("edges", &SiteConfig::Edges),
                      F("updateId", &SiteConfig::UpdateID, OmitEmpty),
                      F("mailEgress", &SiteConfig::MailEgress)};
  }
  friend bool operator==(const SiteConfig&, const SiteConfig&) = default;
};

struct ContainerPort {
  int64_t Private = 0;
  int64_t Public = 0;  // 0 when not published
  std::string Type;
  static constexpr auto JsonFields() {
    return std::tuple{F("private", &ContainerPort::Private), F("public", &ContainerPort::Public, OmitEmpty),
                      F("type", &ContainerPort::Type)};
  }
  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
};

struct Container {
  std::string ID;
  std::string Name;
  std::string Image;
  std::string State;
  std::optional<std::vector<ContainerPort>> Ports;
  std::optional<std::map<std::string, std::string>> Networks;  // network name -> IP address
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &Container::ID),       F("name", &Container::Name),
                      F("image", &Container::Image), F("state", &Container::State),
                      F("ports", &Container::Ports), F("networks", &Container::Networks)};
  }
  friend bool operator==(const Container&, const Container&) = default;
};

struct DiscoveredService {
  std::string Host;
  int64_t Port = 0;
  std::string Proto;
  std::string Service;
  std::string Detail;
  std::string Source;
  static constexpr auto JsonFields() {
    return std::tuple{F("host", &DiscoveredService::Host),       F("port", &DiscoveredService::Port),
                      F("proto", &DiscoveredService::Proto),     F("service", &DiscoveredService::Service, OmitEmpty),
                      F("detail", &DiscoveredService::Detail, OmitEmpty), F("source", &DiscoveredService::Source)};
  }
  friend bool operator==(const DiscoveredService&, const DiscoveredService&) = default;
};

struct SiteReport {
  std::string PublicKey;
  std::optional<std::map<std::string, std::string>> MailEgress;  // relay ID -> state text
  std::optional<std::vector<std::string>> Connected;             // sorted edge IDs
  std::optional<std::vector<Container>> Containers;              // none: Docker listing off or failed
  std::vector<DiscoveredService> Discovered;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateMsg;
  std::string UpdateID;
  std::string UpdateStage;
  int64_t UpdatePct = 0;
  std::vector<std::string> UpdateLog;
  static constexpr auto JsonFields() {
    return std::tuple{F("publicKey", &SiteReport::PublicKey),
                      F("mailEgress", &SiteReport::MailEgress),
                      F("connected", &SiteReport::Connected),
                      F("containers", &SiteReport::Containers),
                      F("discovered", &SiteReport::Discovered, OmitEmpty),
                      F("version", &SiteReport::Version, OmitEmpty),
                      F("autoUpdate", &SiteReport::AutoUpdate, OmitEmpty),
                      F("updateMsg", &SiteReport::UpdateMsg, OmitEmpty),
                      F("updateId", &SiteReport::UpdateID, OmitEmpty),
                      F("updateStage", &SiteReport::UpdateStage, OmitEmpty),
                      F("updatePct", &SiteReport::UpdatePct, OmitEmpty),
                      F("updateLog", &SiteReport::UpdateLog, OmitEmpty)};
  }
  friend bool operator==(const SiteReport&, const SiteReport&) = default;
};

}  // namespace copse::model

/*
 * Shared helpers of the container backends. get narrows list to one meter, and the protected
 * helpers build the environment and metadata that a backend hands a new mediator container. Values
 * are read from the process environment on each call, so a change between calls takes effect.
 * _env_vars appends the SOCKS entries only when all four variables are set, and the certificate
 * entries only when asked for, failing if any certificate variable is missing.
 */
#include "quarn_vorare/orchestrate/adapter/backend_base.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::orchestrate::adapter {

namespace {

// The entries appear in the environment in this order.
constexpr std::array<std::string_view, 4> kSocksVariables = {"SOCKS_HOST", "SOCKS_PORT", "SOCKS_USERNAME",
                                                             "SOCKS_PASSWORD"};
constexpr std::array<std::string_view, 3> kCertificateVariables = {"MEDIATOR_SERVER_CERT", "MEDIATOR_SERVER_KEY",
                                                                   "MEDIATOR_CA_CERT"};

std::optional<std::string> read_env(std::string_view name) {
  // std::getenv needs a null-terminated name, so the view is copied into a std::string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variables' texts, or none unless every one is set.
template <std::size_t N>
std::optional<TextMap> read_all(const std::array<std::string_view, N>& names) {
  TextMap found;
  for (std::string_view variable : names) {
    std::optional<std::string> value = read_env(variable);
    // One missing variable discards those already found: each group is all or nothing.
    if (!value) return std::nullopt;
    found.emplace_back(variable, std::move(*value));
  }
  return found;
}

}  // namespace

std::optional<Container> BackendBase::get(const std::string& meter_id) {
  // Filters on metadata only, not on status, so a stopped or failed container can be returned;
  // when several match, the backend's listing order decides which one.
  std::vector<Container> found = list(MetadataFilter{"meter_id", meter_id});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

EnvVars BackendBase::_env_vars(const std::string& ip_address, bool use_cert_auth) const {
  // MEDIATOR_INACTIVITY_SECONDS is always an entry, even with no value when it is unset, while
  // VORARE_HOST always carries the given address.
  EnvVars env{{"VORARE_HOST", ip_address}, {"MEDIATOR_INACTIVITY_SECONDS", read_env("MEDIATOR_INACTIVITY_SECONDS")}};
  if (std::optional<TextMap> socks = _socks_dict()) env.insert(env.end(), socks->begin(), socks->end());
  if (use_cert_auth) {
    TextMap certificates = _certificates_dict();
    env.insert(env.end(), certificates.begin(), certificates.end());
  }
  return env;
}

std::optional<TextMap> BackendBase::_socks_dict() const { return read_all(kSocksVariables); }

TextMap BackendBase::_certificates_dict() const {
  std::optional<TextMap> certificates = read_all(kCertificateVariables);
  // Because read_all is all or nothing, the message does not name the missing variable.
  if (!certificates) throw util::Error("use_cert_auth is True but certificate environment variables not set");
  return std::move(*certificates);
}

std::map<std::string, std::string> BackendBase::_metadata(const std::string& meter_id,
                                                          const std::string& ip_address) const {
  return {{"meter_id", meter_id}, {"vorare_host", ip_address}};
}

}  // namespace quarn_vorare::orchestrate::adapter

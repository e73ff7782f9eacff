// How the sync jobs record a meter's health in its shadow row and log their
// failures in one fixed form; also the environment check of a one-meter job.
// Stateless: callers pass their own database clients and bound logger.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::jobs {

// Writes the shadow columns with health "healthy" and empty health details to
// the meter's meter_shadows row; the caller's map is left as it was.
util::APIResponse update_meter_shadows_when_healthy(const util::Client& supabase, std::string_view meter_id,
                                                    const util::ValueMap& update_properties);

// Logs one line and writes health "unhealthy", the failure's message and a
// null csq to the main database, then to the second one when given.
void handle_meter_unhealthy_status(const util::Client& supabase, const std::optional<util::Client>& supabase_extra,
                                   const util::Logger& logger, std::string_view meter_id,
                                   const mediator::MediatorClientException& exception);

// Error lines with the failure and its trace; neither raises again.
void handle_mediator_unknown_failure(const util::Logger& logger, const std::exception& error);
void handle_supabase_faliure(const util::Logger& logger, const std::exception& error);

// Ends the process with status 1, 2 or 3 after an error line at the first
// missing (absent or empty) setting; returns when all four are present.
void check_environment_vars(const util::Logger& logger, const std::optional<std::string>& supabase_url,
                            const std::optional<std::string>& supabase_key,
                            const std::optional<std::string>& dravin_role_key,
                            const std::optional<std::string>& meter_id);

}  // namespace quarn_vorare::jobs

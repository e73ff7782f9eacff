/*
 * Checks three-phase detection: is_three_phase accepts the designations in kThreePhaseHardware,
 * and is_three_phase_lookup reads a meter_registry row's hardware through a database client.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/util/meters.hpp"
#include "support/database/database_stack.hpp"

namespace {

using quarn_vorare::util::is_three_phase;
using quarn_vorare::util::is_three_phase_lookup;
using quarn_vorare::util::kThreePhaseHardware;
using quarn_vorare::util::Value;

TEST(Meters, ThreePhaseOnlyForTheTablesDesignations) {
  for (const auto designation : kThreePhaseHardware) EXPECT_TRUE(is_three_phase(Value(designation))) << designation;
  // Lower case, a trailing space, empty text, null and a number all fail, so the match is on exact
  // text.
  for (const Value& other : {Value("H1"), Value(""), Value("vrm-3p"), Value("VRM-3P "), Value(), Value(3)}) {
    EXPECT_FALSE(is_three_phase(other)) << other.dump();
  }
}

TEST(Meters, LookupReadsTheMetersRegistryRow) {
  auto& db = qv_test::main_database();
  db.reset();
  db.sql("insert into meter_registry (id, hardware) values ('three', 'VRM-3P-WC'), ('single', 'H1'), ('none', null)");
  const auto client = quarn_vorare::util::supa_client(db.url(), db.anon_key(), db.role_key());
  EXPECT_TRUE(is_three_phase_lookup(client, "three"));
  EXPECT_FALSE(is_three_phase_lookup(client, "single"));
  EXPECT_FALSE(is_three_phase_lookup(client, "none"));
  // A missing row throws IndexError, while a row with null hardware gives false.
  EXPECT_THROW(is_three_phase_lookup(client, "absent"), quarn_vorare::util::IndexError);
}

}  // namespace

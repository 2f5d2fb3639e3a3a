// What each field of a frame can carry unchanged, as data: a value outside its field's range is
// cut or wrapped by the frame, so every face over indicator/ refuses it here before anything is
// sent. The address field carries two digits: 100..999 would reach the indicator as their first
// two. The COM server does not use these rules: its ID keeps 1..999 (connection/cvx.cpp), as
// published. Pure facts, no I/O and no allocation.
#pragma once

#include <cstdint>

#include "protocol/commands.h"

namespace vx::protocol {

enum class Field : std::uint8_t {
  kSelectCode,  // HE: the batching made current
  kBatching,    // one of the eight batching values (HA)
  kSetting1,    // a system setting one character wide (SF)
  kSetting2,    // a system setting two characters wide
  kAddress,     // the indicator's address
  kRate,        // the line's baud rate
  kCount
};

struct FieldRule {
  Field field;
  const char* noun;  // how a refusal names the field: "batching value", "address"
  std::int64_t min;
  std::int64_t max;
  const char* reason;  // why the range is what it is, where a user would not guess it; or ""
};

inline constexpr FieldRule kFieldRules[] = {
    {Field::kSelectCode, "batching code", -9999, 99999, ""},
    {Field::kBatching, "batching value", -9999, 99999, ""},  // five characters, the sign included
    {Field::kSetting1, "setting of one character", 0, 9, ""},
    {Field::kSetting2, "setting of two characters", -9, 99, ""},
    {Field::kAddress, "address", 1, 99, "the frame carries the address in two digits"},
    {Field::kRate, "baud rate", 50, 4000000, ""},
};
static_assert(sizeof kFieldRules / sizeof kFieldRules[0] == static_cast<int>(Field::kCount));

constexpr const FieldRule& field_rule(Field f) {
  return kFieldRules[static_cast<int>(f)];
}

// The field that carries system setting `number`; kCount for a number that is no setting.
constexpr Field setting_field(std::int32_t number) {
  for (int i = 0; i < kSystemSettings; ++i) {
    if (kSettingNumbers[i] == number) {
      return kSettingWidths[i] == 1 ? Field::kSetting1 : Field::kSetting2;
    }
  }
  return Field::kCount;
}

// A refusal, or none: the field, the value and the range it had to be in.
struct FieldCheck {
  bool ok = true;
  Field field = Field::kCount;
  std::int64_t value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

constexpr FieldCheck check_field(Field f, std::int64_t value) {
  const FieldRule& rule = field_rule(f);
  return {value >= rule.min && value <= rule.max, f, value, rule.min, rule.max};
}

}  // namespace vx::protocol

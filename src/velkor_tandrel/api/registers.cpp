/*
 * Lets a client read every catalogued register of one arm servo and write one register at a time.
 * Both handlers check the request first, then hand the bus traffic to the worker pool with
 * everything the job needs captured by value. A write passes a chain of refusals, from an unknown
 * servo to an unconfirmed EEPROM change, before a job reads the old value, writes and reads back.
 * What may be written is decided by the safe list, not by the catalog's access flag.
 */
#include "velkor_tandrel/api/registers.hpp"

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/motors/dump.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/motors/register_catalog.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/server/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::RequestModel;
using server::Response;

// "confirm" is optional and defaults to false, so an EEPROM write must be asked for explicitly.
// "name" can be any string here; check_register_write judges it later.
const RequestModel kRegisterWriteRequest{"RegisterWriteRequest",
                                         {Field{"name", FieldType::String, true},
                                          Field{"value", FieldType::Integer, true},
                                          Field{"confirm", FieldType::Boolean, false, false}}};

// Shared by both routes, which take the servo id from the path.
const std::vector<Field> kServoPath{Field{"id", FieldType::Integer, true}};

const std::string kModel = SOArm100AdapterV2::MODEL;

// The validated integer as int64; unsigned values beyond its range stay beyond any limit.
std::int64_t int64_of(const Json& value) {
    // Casting a large unsigned number directly could turn it negative and make it look in range.
    // 18446744073709551615 would become -1; capped, it is 9223372036854775807.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                 std::numeric_limits<std::int64_t>::max()));
    return value.get<std::int64_t>();
}

// The arm's servo id named in the path; 404 for an id that is not one of the arm's.
int arm_servo_id(const Request& request) {
    const std::int64_t id = int64_of(request.path_params.at("id"));
    const auto& ids = SOArm100AdapterV2::SERVO_IDS;
    // The comparison is done in 64 bits, before the cast to int. An id of 4294967297 would shrink
    // to 1 as a 32-bit value and hit a real servo; here it matches none and gets the 404.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) throw HttpError(404, fmt::format("Servo {} not found", id));
    return static_cast<int>(id);
}

// Returns a shared pointer, so a job that captures it keeps the bus object alive even if the
// adapter drops its own pointer before the job runs. Both a connected adapter and a present bus
// are needed.
std::shared_ptr<FeetechMotorsBus> running_bus(const AppState& state) {
    auto bus = state.robot_adapter.motors_bus();
    if (!state.robot_adapter.connected() || !bus) throw HttpError(400, "Robot not connected");
    return bus;
}

// Describes one register with its value. "access" comes from the catalog and "writable" from the
// safe list, so a register can be "read-write" and still not writable through this API.
Json register_entry(const RegisterInfo& info, std::int64_t value) {
    Json entry{{"name", info.name},
               {"address", info.address},
               {"size", info.bytes},
               {"memory", info.memory == RegisterMemory::Eeprom ? "EEPROM" : "RAM"},
               {"access", info.read_only ? "read-only" : "read-write"},
               {"value", value},
               {"unit", info.unit.empty() ? Json(nullptr) : Json(info.unit)},
               {"writable", false}};
    // "minimum" and "maximum" appear only for a register on the safe list; a client has to test
    // "writable" before reading them.
    for (const SafeRegister& safe : safe_write_registers()) {
        if (safe.name != info.name) continue;
        entry["writable"] = true;
        entry["minimum"] = safe.minimum;
        entry["maximum"] = safe.maximum;
    }
    return entry;
}

Response read_registers(const AppState& state, const Request& request) {
    // The id is checked before the connection, so an unknown servo gets 404 even with no arm
    // connected.
    const int id = arm_servo_id(request);
    auto bus = running_bus(state);
    return Response::on_worker_pool([bus, id] {
        // guarded() is applied again because the job runs on its own, outside the route's
        // guarded() call, which cannot catch what is thrown here.
        return server::guarded([&] {
            // The columns come in catalog order, so columns[i] belongs to catalog[i]. Each holds
            // one value per requested id, and only one id is requested, hence at(0).
            const auto columns = read_register_columns(*bus, {id});
            Json registers = Json::array();
            const auto& catalog = register_catalog();
            for (std::size_t i = 0; i < catalog.size(); ++i) registers.push_back(register_entry(catalog[i], columns[i].at(0)));
            return Response::json(Json{{"ok", true}, {"servo_id", id}, {"registers", registers}});
        });
    });
}

// The 422 form for a value outside the register's range.
Response out_of_range(const Json& value, const std::string& message) {
    Json entry{{"type", "value_error"}, {"loc", Json::array({"body", "value"})}, {"msg", message}, {"input", value}};
    return server::validation_failure(Json::array({entry}));
}

// Writes one register with Lock 0 before and Lock 1 after when it lies in EEPROM, so that
// the value is kept across a power cycle and the servo is locked again whatever happens.
void write_register(FeetechMotorsBus& bus, int id, const RegisterInfo& info, std::int64_t value) {
    // RAM registers need no unlocking, so a single write is enough.
    if (info.memory == RegisterMemory::Ram) {
        bus.write_with_motor_ids({kModel}, id, info.name, value);
        return;
    }
    // Outside the try block: if unlocking throws, the register itself has not been written.
    bus.write_with_motor_ids({kModel}, id, "Lock", 0);
    try {
        bus.write_with_motor_ids({kModel}, id, info.name, value);
    } catch (...) {
        // A failure to lock again is only logged, so that the caller gets the error of the write
        // itself. The bare throw below stands in the outer handler and therefore passes on that
        // first error.
        try {
            bus.write_with_motor_ids({kModel}, id, "Lock", 1);
        } catch (const std::exception& error) {
            logging::error(fmt::format("[Registers] Servo {} could not be locked again: {}", id, error.what()));
        }
        throw;
    }
    // After a successful write a failure here does reach the caller: the request then fails
    // although the value has been written.
    bus.write_with_motor_ids({kModel}, id, "Lock", 1);
}

// The refusals come in a fixed order: servo id (404), register name (404), not permitted (403),
// range (422), busy arm (409), no connection (400), missing confirmation (409). A client sees only
// the first that applies.
Response write_register_request(const AppState& state, const Request& request) {
    const int id = arm_servo_id(request);
    const std::string name = request.body.at("name").get<std::string>();
    const Json& given = request.body.at("value");
    const RegisterWriteCheck check = check_register_write(name, int64_of(given));
    if (check.verdict == RegisterWriteVerdict::UnknownRegister) throw HttpError(404, check.message);
    if (check.verdict == RegisterWriteVerdict::Refused) throw HttpError(403, check.message);
    if (check.verdict == RegisterWriteVerdict::OutOfRange) return out_of_range(given, check.message);
    if (auto refusal = register_write_refusal(state)) throw HttpError(409, *refusal);
    auto bus = running_bus(state);
    // Copied so that the job owns its description of the register. The unknown-register verdict
    // has already been turned away above, before this dereference.
    const RegisterInfo info = *check.info;
    if (info.memory == RegisterMemory::Eeprom && !request.body.at("confirm").get<bool>())
        throw HttpError(409, fmt::format("{} is kept in the servo's EEPROM: confirm the write (\"confirm\": true)", name));
    const std::int64_t value = int64_of(given);
    return Response::on_worker_pool([bus, id, info, value] {
        return server::guarded([&] {
            const std::int64_t old_value = bus->read_with_motor_ids({kModel}, id, info.name);
            write_register(*bus, id, info, value);
            // Read back from the servo rather than echoed from the request, so "value" in the
            // answer shows what the servo reports after the write.
            const std::int64_t new_value = bus->read_with_motor_ids({kModel}, id, info.name);
            logging::info(fmt::format("[Registers] Servo {} {}: {} -> {}", id, info.name, old_value, new_value));
            return Response::json(Json{{"ok", true}, {"servo_id", id}, {"name", info.name}, {"old_value", old_value},
                                       {"value", new_value}});
        });
    });
}

}  // namespace

// Gives the first reason found, in the order setup wizard, calibration, teleoperation. It returns
// the text instead of throwing, which leaves the choice of status to the caller; the write handler
// makes it a 409.
std::optional<std::string> register_write_refusal(const AppState& state) {
    if (state.motor_setup_manager.setup_active())
        return "Register writes are refused while the motor setup wizard runs";
    if (const auto operation = state.calibration_manager.running_operation())
        return "Register writes are refused while the " + *operation + " runs";
    if (auto refusal = teleoperation_refusal(state, "Register writes are")) return refusal;
    return std::nullopt;
}

void add_register_routes(server::Router& router, AppState& state_of_app) {
    const AppState state = state_of_app;
    // Reading lists no 409: it is not held back by a wizard or by teleoperation, as
    // register_write_refusal is asked for writes only.
    router.get(
        "/api/servos/{id}/registers",
        [state](const Request& request) { return server::guarded([&] { return read_registers(state, request); }); },
        {"Every register of one servo of the arm: name, address, size, memory, access, value and unit",
         kServoPath,
         {404}});
    router.post(
        "/api/servos/{id}/registers", kRegisterWriteRequest,
        [state](const Request& request) { return server::guarded([&] { return write_register_request(state, request); }); },
        {"Writes one register of the safe set; EEPROM registers need \"confirm\": true", kServoPath, {403, 404, 409}});
}

}  // namespace velkor::api

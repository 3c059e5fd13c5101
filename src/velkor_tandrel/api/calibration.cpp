/*
 * Serves the calibration routes of the HTTP API: a step-by-step wizard that works on the follower
 * or the leader arm, and the home, zero, run, load and status calls, which work on the follower's
 * calibration alone. A wizard step, homing, zeroing and the full run claim the arm in the handler,
 * then do their work on the worker pool, and the claim ends with that work. The wizard's arm is
 * not stored here: its handlers look it up afresh from the port chosen for the leader. Small
 * wrappers turn exceptions from the layers below into HttpError answers.
 */
#include "velkor_tandrel/api/calibration.hpp"

#include "velkor_tandrel/api/teleop.hpp"
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <filesystem>
#include <memory>

namespace velkor::api {
namespace {

using Json = nlohmann::ordered_json;
using server::Field;
using server::FieldType;
using server::HttpError;
using server::Request;
using server::Response;

// Length of the lists sent when data is missing, and the number of positions a readable arm must
// report.
constexpr int kJointCount = 6;

// `leader_port` may be left out: choosing the follower does not read it, and for the leader
// leader_port_of() works the port out from the body and the follower's port.
const server::RequestModel kWizardArmRequest{
    "CalibrationWizardArmRequest", {Field{"arm", FieldType::String, true}, Field{"leader_port", FieldType::String}}};

// Built anew on each call, so the path follows whatever active_calibration_dir() gives at that
// moment.
std::filesystem::path calibration_file() { return active_calibration_dir() / "calibration.json"; }
std::filesystem::path default_file() { return active_calibration_dir() / "default.json"; }

// Called ahead of claim(), so an arm that is not connected is answered 400 before any operation
// has begun.
void require_connected(const AppState& state) {
    if (!state.robot_adapter.connected()) throw HttpError(400, "Robot not connected");
}

// A guarded body that also writes an unexpected failure to the error stream, so the
// console shows what went wrong behind a 500 answer.
Response traced(const char* endpoint, const std::function<Response()>& body) {
    // The try block inside sees a failure first; what it throws on goes to server::guarded(),
    // which makes the answer.
    return server::guarded([&]() -> Response {
        try {
            return body();
        } catch (const HttpError&) {
            // Handlers are tried in order, so a refusal raised on purpose leaves here with its own
            // status and is not logged as a failure.
            throw;
        } catch (const CalibrationStoppedError& stopped) {
            // A calibration that was stopped is answered as a conflict and stays out of the error
            // stream.
            throw HttpError(409, stopped.message());
        } catch (const std::exception& failure) {
            print_error_line(std::string("[API] ") + endpoint + " failed: " + failure.what());
            // A bare throw passes on the same exception object; naming `failure` would copy it
            // down to a plain std::exception and lose its message.
            throw;
        }
    });
}

// Claims the arm for one calibration operation until the handle is let go; a second one
// while it runs is refused with 409 and the reason.
std::shared_ptr<void> claim(const AppState& state, CalibrationManager& manager, const std::string& operation,
                            bool part_of_wizard = false) {
    // Asked before begin_operation(), so a refusal here leaves no claim to undo.
    refuse_while_teleoperating(state, "Calibration is");
    try {
        // The wizard's step and reset pass `part_of_wizard` as true; homing, zeroing and the run
        // leave it false, so the manager can tell the two kinds apart.
        return manager.begin_operation(operation, part_of_wizard);
    } catch (const CalibrationBusyError& refusal) {
        throw HttpError(409, refusal.message());
    }
}

// Runs `work` on the worker pool with the arm claimed for it; the claim ends with the work,
// not when the answer has been sent.
Response on_pool_claimed(std::shared_ptr<void> claimed, std::function<Response()> work) {
    // `mutable` matters: in a const closure the std::move below would quietly copy the handle, and
    // the closure would remain a second owner of the claim.
    return Response::on_worker_pool([claimed = std::move(claimed), work = std::move(work)]() mutable {
        // Moves the handle out of the closure into a local, so the claim is let go when this call
        // returns or throws, however long the closure itself lives on.
        const auto operation = std::move(claimed);
        return work();
    });
}

// Data without offsets counts as six zeros, so the answer carries a list either way. The result is
// a copy, as `data` ends with this function.
Json joint_offsets_of(const CalibrationManager& manager) {
    const Json data = manager.data();
    const auto found = data.find("joint_offsets");
    return found != data.end() ? *found : Json(std::vector<double>(kJointCount, 0.0));
}

// Six entries, each a real or null; a missing list is six of `missing`.
Json reals(const Json& record, const char* key, const Json& missing) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_array()) return Json(std::vector<Json>(kJointCount, missing));
    auto out = Json::array();
    // Numbers become doubles and other entries null: [2048, null, "x"] gives [2048.0, null, null].
    // A list that is present keeps its own length.
    for (const auto& item : *found) out.push_back(item.is_number() ? Json(item.get<double>()) : Json(nullptr));
    return out;
}

// Missing positions are shown as 0.0 but missing extremes and recorded limits as null, so a limit
// that is not known yet cannot be taken for a real 0.
Json live_view(const Json& sample) {
    const auto index = sample.find("current_joint_index");
    return Json{
        {"current_joint_index", index != sample.end() ? *index : Json(0)},
        {"joint_names", Json(SOArm100AdapterV2::JOINT_NAMES)},
        {"realtime_current_positions", reals(sample, "positions", 0.0)},
        {"realtime_min_positions", reals(sample, "min_positions", nullptr)},
        {"realtime_max_positions", reals(sample, "max_positions", nullptr)},
        {"recorded_min", reals(sample, "recorded_min", nullptr)},
        {"recorded_max", reals(sample, "recorded_max", nullptr)},
    };
}

// Runs one recording; a range the wizard refuses (a joint that never moved, ends a turn or
// more apart) is answered 400 with the reason.
bool refusing_ranges(const std::function<bool()>& record) {
    // Only an exception is translated here. A result of false goes back to the caller, which hands
    // it to recording().
    try {
        return record();
    } catch (const ValueError& refusal) {
        throw HttpError(400, refusal.message());
    }
}

// Common ending of the three recording routes. The status is read after the recording, so the
// answer describes the wizard as the recording left it.
Response recording(CalibrationManager& manager, bool recorded, const char* refusal, const char* message) {
    if (!recorded) throw HttpError(400, refusal);
    return Response::json(Json{{"ok", true}, {"message", message}, {"status", manager.get_calibration_status()}});
}

// The leader when the user chose it for the wizard, else nothing (the follower).
teleop::LeaderCalibration* chosen_leader(const AppState& state) {
    auto* leader = state.leader_calibration;
    // A chosen port is what marks the leader as chosen, so choose(std::nullopt) is enough to go
    // back to the follower. The pointer itself is null when the program was assembled without
    // leader calibration.
    return leader != nullptr && leader->chosen_port() ? leader : nullptr;
}

// The calibration the wizard works on: the leader's or the follower's.
CalibrationManager& wizard_manager(const AppState& state) {
    if (auto* leader = chosen_leader(state)) return leader->manager();
    return state.calibration_manager;
}

// Empty when the arm is not connected or reports no port; choose_wizard_arm() then skips its test
// for a shared port.
std::string follower_port(const AppState& state) {
    return state.robot_adapter.connected() ? state.robot_adapter.port().value_or("") : "";
}

// Used by both the GET and the POST of the wizard's arm. Dereferencing chosen_port() relies on
// chosen_leader(), which returns the leader only when a port is set.
Json wizard_arm_record(const AppState& state) {
    const auto* leader = chosen_leader(state);
    return Json{{"arm", leader ? "leader" : "follower"},
                {"leader_port", leader ? Json(*leader->chosen_port()) : Json(nullptr)},
                {"file", wizard_manager(state).wizard_file().string()}};
}

// The leader's port opens at the wizard's first step; its refusals answer the step.
void open_leader(const AppState& state, teleop::LeaderCalibration& leader) {
    // A port that is refused and one that will not connect both become 400 with the reason;
    // anything else goes on to traced().
    try {
        leader.open(follower_port(state));
    } catch (const ValueError& refusal) {
        throw HttpError(400, refusal.message());
    } catch (const ConnectionError& failure) {
        throw HttpError(400, failure.message());
    }
}

Response wizard_step(const AppState& state) {
    auto* leader = chosen_leader(state);
    // Only the follower must be connected beforehand, since the leader's port is opened by the
    // step itself.
    if (!leader) require_connected(state);
    auto& manager = wizard_manager(state);
    // Claimed here and not on the pool, so a second request is refused at once instead of waiting
    // behind the first.
    auto claimed = claim(state, manager, "a wizard step", true);
    // The work runs after this function has returned. `&manager` binds to the manager itself, not
    // to the local reference, and `app` points to the copy of the state that the routes keep
    // alive, so neither depends on this stack frame.
    return on_pool_claimed(std::move(claimed), [app = &state, leader, &manager] {
        return traced("Calibration wizard step", [&] {
            // Read before calibrate_step(), because idle means two things: before the call the
            // wizard is about to start, after it the wizard has ended.
            const bool first_step = manager.current_step() == CalibrationManager::STEP_IDLE;
            if (leader && first_step) open_leader(*app, *leader);
            const auto [status, message] = leader ? leader->calibrate_step() : manager.calibrate_step();
            // The leader's port is held only while the wizard measures it.
            if (leader && manager.current_step() == CalibrationManager::STEP_IDLE) leader->close();
            // A step that ends in "error" is reported as JSON with `ok` false, not by a throw, so
            // the caller still learns which step the wizard is on.
            return Response::json(Json{{"ok", status != "error"},
                                       {"status", status},
                                       {"message", message},
                                       {"step", manager.current_step()},
                                       {"max_steps", manager.max_steps()}});
        });
    });
}

// Which arm the wizard calibrates, chosen while it is idle.
Response choose_wizard_arm(const AppState& state, const Request& request) {
    // Taken straight from the state and not through chosen_leader(), which gives null until a port
    // is set, and setting it is the job of this call.
    auto* leader = state.leader_calibration;
    const std::string arm = request.body.at("arm").get<std::string>();
    if (arm != "follower" && arm != "leader") throw HttpError(400, "arm must be \"follower\" or \"leader\"");
    if (leader == nullptr) throw HttpError(400, "This program cannot calibrate a leader arm");
    // The manager of the arm chosen so far, so the test below protects the wizard that would be
    // left behind.
    const auto& manager = wizard_manager(state);
    // Both tests are needed: while the first step is opening the leader's port the wizard is still
    // idle but busy, and between two steps it is not busy but no longer idle.
    if (manager.current_step() != CalibrationManager::STEP_IDLE || manager.busy()) {
        throw HttpError(409, std::string("Cannot change the arm to calibrate: the calibration wizard is under way on the ") +
                                 (chosen_leader(state) ? "leader" : "follower") + " arm. Finish it or reset it first.");
    }
    if (arm == "follower") {
        leader->choose(std::nullopt);
    } else {
        const std::string follower = follower_port(state);
        const std::string port = leader_port_of(request.body, follower);
        // Compared through same_serial_port() and not as text, since one device can have several
        // paths, such as a symbolic link to it.
        if (!follower.empty() && same_serial_port(port, follower))
            throw HttpError(400, "The leader cannot use the follower's port " + follower);
        // Reached only once the port has passed, so a refused port leaves the earlier choice in
        // force.
        leader->choose(port);
    }
    // Built after choose(), so the arm, port and file in the answer are the new ones.
    Json answer = wizard_arm_record(state);
    const auto file = std::filesystem::path(answer["file"].get<std::string>()).filename().string();
    answer["message"] = arm == "leader"
                            ? "The calibration wizard now measures the leader arm on " + answer["leader_port"].get<std::string>() +
                                  " and saves " + file
                            : "The calibration wizard now measures the follower arm and saves " + file;
    answer["ok"] = true;
    return Response::json(answer);
}

// Works on the follower's calibration even when the wizard is set to the leader, as do zero() and
// run().
Response home(const AppState& state) {
    require_connected(state);
    auto claimed = claim(state, state.calibration_manager, "homing");
    return on_pool_claimed(std::move(claimed), [app = &state] {
        const AppState& state = *app;
        return traced("Calibration home", [&] {
            // A plain false from the manager becomes a 500 here; being an HttpError, it passes
            // through traced() without a log line.
            if (!state.calibration_manager.home()) throw HttpError(500, "Home movement failed");
            return Response::json(Json{{"ok", true}, {"message", "Home movement completed successfully"}});
        });
    });
}

// Calls no save() of its own, unlike run().
Response zero(const AppState& state) {
    require_connected(state);
    auto claimed = claim(state, state.calibration_manager, "zeroing");
    return on_pool_claimed(std::move(claimed), [app = &state] {
        const AppState& state = *app;
        return traced("Calibration zero", [&] {
            auto& manager = state.calibration_manager;
            if (!manager.zero_joints()) throw HttpError(500, "Zero failed");
            return Response::json(Json{{"ok", true},
                                       {"message", "Joints zeroed successfully"},
                                       {"offsets", joint_offsets_of(manager)}});
        });
    });
}

// One claim spans homing, zeroing and saving, so no other claimed operation can come in between. A
// stage that fails throws, and save() is then not reached.
Response run(const AppState& state) {
    require_connected(state);
    auto claimed = claim(state, state.calibration_manager, "the calibration run");
    return on_pool_claimed(std::move(claimed), [app = &state] {
        const AppState& state = *app;
        return traced("Calibration run", [&] {
            auto& manager = state.calibration_manager;
            // Homing has to come first: zeroing takes the present pose as zero, so the arm must
            // already stand in its home pose.
            if (!manager.home()) throw HttpError(500, "Home movement failed");
            if (!manager.zero_joints()) throw HttpError(500, "Zero joints failed");
            const auto path = calibration_file();
            manager.save(path);  // makes the calibration directory when it is missing
            return Response::json(Json{{"ok", true},
                                       {"message", "Calibration completed successfully"},
                                       {"file", path.string()},
                                       {"offsets", joint_offsets_of(manager)}});
        });
    });
}

// Runs in the handler itself, without the connection test, the claim or the worker pool that
// home(), zero() and run() use.
Response load_default(const AppState& state) {
    const auto path = default_file();
    std::error_code error;
    // The overload with an error_code reports a failed look-up without throwing; only the result
    // is used, not `error`.
    if (!std::filesystem::exists(path, error)) throw HttpError(404, "Calibration file not found");
    state.calibration_manager.load_and_keep(path);  // in force until the next load, save or connect
    return Response::json(Json{{"ok", true}, {"data", state.calibration_manager.data()}});
}

// Reloads "calibration.json" (with all the effects of a load) and reports what it found;
// data the user loaded or zeroed since is kept in force and reported instead. A bad file or
// an unreadable arm shows in the flags, never as an error answer.
Response calibration_status(const AppState& state) {
    const auto path = calibration_file();
    std::error_code error;
    const bool has_file = std::filesystem::exists(path, error);
    const bool connected = state.robot_adapter.connected();
    bool calibrated = false;
    // Json and not bool because it has three outcomes: true when the arm gave six positions; false
    // when there is no file, the load failed or the arm could not be read; null when there is no
    // connection or the data has no ranges.
    Json valid = false;
    bool ranges = false;
    if (has_file) {
        try {
            state.calibration_manager.refresh_from(path);
            // The key `joint_ranges` is what counts as calibrated: data holding offsets alone
            // leaves both flags false.
            ranges = state.calibration_manager.data().contains("joint_ranges");
            calibrated = ranges;
            if (connected && ranges) {
                // A try block of its own, so an arm that cannot be read affects `valid` alone; the
                // outer handler would also clear `calibrated`, although the file did load.
                try {
                    const Json robot_state = state.robot_adapter.get_state();
                    const auto positions = robot_state.find("joint_positions");
                    // Valid means here that the arm answered with a list of six positions; their
                    // values are not compared with the ranges.
                    valid = positions != robot_state.end() && positions->is_array() && positions->size() == kJointCount;
                } catch (const std::exception& failure) {
                    print_line(std::string("[API] Warning: Could not read joint positions from robot hardware: ") +
                               failure.what());
                    valid = false;
                }
            } else {
                valid = nullptr;
            }
        } catch (const std::exception& failure) {
            print_line(std::string("[API] Warning: Could not load calibration file: ") + failure.what());
            calibrated = false;
        }
    }
    // Uses the `connected` value read at the top, so the flags within one answer agree even if the
    // arm is unplugged meanwhile.
    return Response::json(Json{{"ok", true},
                               {"is_calibrated", calibrated},
                               {"has_calibration_file", has_file},
                               {"joint_ranges_valid", ranges},
                               {"calibration_valid", connected ? valid : Json(nullptr)},
                               {"robot_connected", connected}});
}

}  // namespace

void add_calibration_routes(server::Router& router, AppState& state_of_app) {
    // The handlers share one copy: the caller's AppState may be a temporary, the objects it
    // refers to live as long as the server. Work handed to the pool holds a plain pointer to
    // that copy, which the routes keep alive.
    const auto shared_state = std::make_shared<const AppState>(state_of_app);
    // Each handler captures the state twice: `shared_state` owns the copy and `state` is a
    // reference into it. Without the first, `state` and the pointers given to the pool would
    // dangle once this function has returned.
    router.post("/api/calibration/wizard/step", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] { return wizard_step(state); });
    }, {.summary = "One step of the calibration wizard (the last one saves the chosen arm's calibration file)",
        .refusal_statuses = {409}});
    // The one route here whose handler reads the request, so it is registered with a model of the
    // body.
    router.post("/api/calibration/wizard/arm", kWizardArmRequest, [shared_state, &state = *shared_state](const Request& request) {
        return server::guarded([&] { return choose_wizard_arm(state, request); });
    }, {.summary = "Chooses the arm the wizard calibrates: the follower (calibration.json) or the leader on its port (leader.json)",
        .refusal_statuses = {409}});
    // Takes no claim, so the step can be asked for while a wizard step is running on the pool.
    router.get("/api/calibration/wizard/status", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] {
            const auto& manager = wizard_manager(state);
            return Response::json(
                Json{{"ok", true}, {"current_step", manager.current_step()}, {"max_steps", manager.max_steps()}});
        });
    }, {.summary = "The calibration wizard's step"});
    router.get("/api/calibration/wizard/arm", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] {
            Json answer{{"ok", true}};
            // Merges the record in after `ok`; ordered_json keeps the order of insertion, so `ok`
            // stays first.
            answer.update(wizard_arm_record(state));
            return Response::json(answer);
        });
    }, {.summary = "The arm the calibration wizard measures, its port and the file it saves"});
    router.post("/api/calibration/wizard/reset", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] {
            auto& manager = wizard_manager(state);
            // Not under a wizard step that is running on the pool.
            const auto claimed = claim(state, manager, "a wizard reset", true);
            manager.reset_wizard();
            // With the wizard back at its first step, the next call of the step route opens the
            // leader's port again.
            if (auto* leader = chosen_leader(state)) leader->close();
            return Response::json(Json{{"ok", true}, {"message", "Calibration wizard reset"}});
        });
    }, {.summary = "Back to the wizard's first step, recorded ranges cleared", .refusal_statuses = {409}});
    router.post("/api/calibration/wizard/record-min", [shared_state, &state = *shared_state](const Request&) {
        auto& manager = wizard_manager(state);
        return server::guarded([&] {
            // Two failures end as 400: a refused range carries the reason from the wizard, while
            // false means that this step allows no recording and gets the fixed text below.
            const bool recorded = refusing_ranges([&] { return manager.record_joint_min(); });
            return recording(manager, recorded, "Cannot record min position at this step",
                             "Minimum position recorded");
        });
    }, {.summary = "Records the current joint's minimum from the tracked extremes"});
    router.post("/api/calibration/wizard/record-max", [shared_state, &state = *shared_state](const Request&) {
        auto& manager = wizard_manager(state);
        return server::guarded([&] {
            const bool recorded = refusing_ranges([&] { return manager.record_joint_max(); });
            return recording(manager, recorded, "Cannot record max position at this step",
                             "Maximum position recorded");
        });
    }, {.summary = "Records the current joint's maximum from the tracked extremes"});
    router.get("/api/calibration/wizard/realtime", [shared_state, &state = *shared_state](const Request&) {
        // traced() already contains server::guarded(), so no second wrapper is needed, and a
        // sample that fails is also written to the error stream.
        return traced("Calibration realtime", [&] {
            // Not a mere read although the route is a GET: each call updates the extremes from
            // which the three recording routes take their values.
            const Json sample = wizard_manager(state).update_realtime_positions();
            return Response::json(Json{{"ok", true}, {"status", live_view(sample)}});
        });
    }, {.summary = "One sample of all joints folded into the tracked extremes"});
    router.post("/api/calibration/wizard/auto-record", [shared_state, &state = *shared_state](const Request&) {
        auto& manager = wizard_manager(state);
        return server::guarded([&] {
            const bool recorded = refusing_ranges([&] { return manager.auto_record_current_joint(); });
            return recording(manager, recorded, "Cannot auto-record at this step",
                             "Auto-recorded min/max positions");
        });
    }, {.summary = "Records the current joint's range from the tracked extremes and moves on"});
    router.post("/api/calibration/home", [shared_state, &state = *shared_state](const Request&) {
        // This guard covers what is thrown before the pool takes over, namely the connection test
        // and the claim. The work runs later and has its own guard in traced().
        return server::guarded([&] { return home(state); });
    }, {.summary = "Moves every joint to the home pose", .refusal_statuses = {409}});
    router.post("/api/calibration/zero", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] { return zero(state); });
    }, {.summary = "Makes the present pose the zero pose", .refusal_statuses = {409}});
    router.post("/api/calibration/run", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] { return run(state); });
    }, {.summary = "Runs homing and zeroing and saves the calibration", .refusal_statuses = {409}});
    router.get("/api/calibration/load", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] { return load_default(state); });
    }, {.summary = "Loads the default calibration file", .refusal_statuses = {404}});
    // Reloads the file, and reads the arm when it is connected, within the handler and without a
    // claim.
    router.get("/api/calibration/status", [shared_state, &state = *shared_state](const Request&) {
        return server::guarded([&] { return calibration_status(state); });
    }, {.summary = "Calibration data and the wizard's state"});
}

}  // namespace velkor::api

/*
 * Gathers what is known about the arm, the program and the machine into one ZIP and registers the
 * route that serves it. The handler only passes a copy of the shared state to the worker pool;
 * there support_bundle runs one gathering step after another and builds the archive in a
 * ZipArchive. Steps that depend on the arm leave a note when they cannot deliver, and the summary,
 * written last, carries those notes. health_figures is also open to callers outside, so it must
 * cope with an arm that is not connected.
 */
#include "velkor_tandrel/api/support.hpp"

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/version.hpp"
#include "velkor_tandrel/common/zip_archive.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/motors/dump.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/teleoperation.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <sys/utsname.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velkor::api {
namespace {

namespace fs = std::filesystem;
using server::Json;
using server::Request;
using server::Response;

// The program's own settings, as read from the environment or the ".env" file.
constexpr const char* kSettingNames[] = {
    "HOST", "PORT", "ROBOT_PORT", "ROBOT_BAUDRATE", "ROBOT_HOST", "ROBOT_TCP_PORT",
    "VELKOR_ALLOWED_ORIGINS", "VELKOR_NO_BROWSER", "VELKOR_STATIC_DIR", "VELKOR_TEMPLATES_DIR", "VELKOR_RESOURCES_DIR",
    "TELEOP_RATE_HZ", "TELEOP_RAMP_S", "RECORD_DIR", "PROTECTION_ENABLED", "PROTECTION_TEMP_WARN_C",
    "PROTECTION_TEMP_OFF_C", "PROTECTION_STALL_LOAD_PCT", "PROTECTION_STALL_MS", "PROTECTION_GRIPPER_LOAD_PCT",
};

// Settings the program reads but that change nothing it does, and why.
constexpr std::pair<const char*, const char*> kUnusedSettings[] = {
    {"ROBOT_BAUDRATE", "the servo bus always runs at 1000000 baud"},
    {"ROBOT_HOST", "the arm is reached over its serial port only"},
    {"ROBOT_TCP_PORT", "the arm is reached over its serial port only"},
};

// Log files beyond this many bytes in all are left out, newest kept first.
constexpr std::uintmax_t kLogBytesLimit = 50 * 1024 * 1024;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so it still gets an entry in the ZIP, with nothing in it.
std::string read_whole_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::string pretty(const Json& value) { return value.dump(2) + "\n"; }

// Regular files under `dir`, symbolic links left out so that nothing outside it comes in.
std::vector<fs::path> regular_files_under(const fs::path& dir) {
    // The calls with an error code do not throw for file system errors: a missing folder gives an
    // empty list, and a failing step ends the walk with the files found so far.
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        // This test must come before is_regular_file, which follows links and would accept a link
        // to a file elsewhere. Linked folders are not entered either, as the iterator does not
        // follow them by default.
        if (it->is_symlink(error)) continue;
        if (it->is_regular_file(error)) files.push_back(it->path());
    }
    // Directories are walked in no fixed order; sorting gives the entries the same order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

Json operating_system() {
    struct utsname names {};
    // A failing uname gives a JSON null in the summary; the bundle is still made.
    if (::uname(&names) != 0) return nullptr;
    return Json{{"system", names.sysname}, {"release", names.release}, {"version", names.version}, {"machine", names.machine}};
}

// The settings the program runs with (after ".env"), the variables set, and those set that
// change nothing.
Json settings_in_effect(const AppState& state) {
    Json environment = Json::object();
    for (const char* name : kSettingNames) {
        // Only names in kSettingNames are looked up, so no other environment variable gets into
        // the bundle. A variable set to nothing is listed with an empty value; one that is not set
        // is left out.
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    Json not_used = Json::object();
    // Looks the names up in the object built above, so an entry of kUnusedSettings shows only when
    // its name is in kSettingNames too. With ROBOT_HOST set, it appears under "environment" with
    // its value and under "not_used" with the reason.
    for (const auto& [name, why] : kUnusedSettings)
        if (environment.contains(name)) not_used[name] = why;
    Json teleoperation = nullptr;
    if (state.teleoperation != nullptr) {
        const auto& defaults = state.teleoperation->defaults();
        teleoperation = Json{{"rate_hz", defaults.rate_hz}, {"ramp_s", defaults.ramp_s}};
    }
    return Json{{"configuration", config().default_config},
                {"teleoperation", teleoperation},
                {"data_dir", config().data_dir.string()},
                {"calibration_dir", active_calibration_dir().string()},
                {"record_dir", config().record_dir.string()},
                {"environment", environment},
                {"not_used", not_used}};
}

Json serial_ports() {
    Json listed = to_json(scan_serial_ports());
    Json enumerated = Json::array();
    try {
        if (auto ports = system_port_sources().enumerate()) {
            for (const auto& port : *ports) {
                enumerated.push_back(Json{{"device", port.device},
                                          {"description", port.description},
                                          {"usb_product_id", port.usb_pid ? Json(*port.usb_pid) : Json(nullptr)}});
            }
        }
    } catch (const std::exception& error) {
        // Replaces the array, along with ports already put in it. A reader can tell the cases
        // apart: an array is what was enumerated, an object with "error" is a failure.
        enumerated = Json{{"error", error.what()}};
    }
    return Json{{"ports", listed}, {"enumeration", enumerated}};
}

// The register dump of every answering servo of the arm; notes say why a part is missing.
void add_servo_dump(ZipArchive& zip, const AppState& state, Json& notes) {
    auto bus = state.robot_adapter.motors_bus();
    if (!state.robot_adapter.connected() || !bus) {
        notes.push_back("The arm is not connected: no register dump");
        return;
    }
    const std::vector<int> candidates(SOArm100AdapterV2::SERVO_IDS.begin(), SOArm100AdapterV2::SERVO_IDS.end());
    try {
        // Finds out first which servos answer, so that registers are read from those alone and a
        // partly working arm still gives a dump.
        const auto answering = answering_servos(*bus, candidates);
        if (answering.empty()) {
            notes.push_back("No servo answered: no register dump");
            return;
        }
        // Both arguments are complete before add is called: a read that throws leaves no
        // half-written servo_dump.csv, only the note below.
        zip.add("servo_dump.csv", servo_dump_csv(answering, read_register_columns(*bus, answering)));
    } catch (const std::exception& error) {
        notes.push_back(std::string("Register dump failed: ") + error.what());
    }
}

void add_calibration_files(ZipArchive& zip) {
    const fs::path dir = active_calibration_dir();
    // The path relative to the folder keeps subfolders apart: "left/a.json" below it becomes
    // "calibration/left/a.json". generic_string gives the forward slashes that ZIP names use.
    for (const auto& file : regular_files_under(dir))
        zip.add("calibration/" + file.lexically_relative(dir).generic_string(), read_whole_file(file));
}

// The log files when the program writes them, else the last lines kept in memory.
void add_logs(ZipArchive& zip) {
    const auto dir = logging::log_directory();
    if (!dir) {
        std::string text;
        for (const auto& line : logging::recent_lines()) text += line + "\n";
        zip.add("logs/recent.log", std::move(text));
        return;
    }
    // Must come before the files are read, or the latest lines could still be in a buffer and be
    // missing from the bundle.
    logging::flush();
    auto files = regular_files_under(*dir);
    std::error_code error;
    // Newest first, so that the size limit below cuts off the oldest. A file whose time cannot be
    // read counts as the oldest possible.
    std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
        return fs::last_write_time(a, error) > fs::last_write_time(b, error);
    });
    std::uintmax_t total = 0;
    for (const auto& file : files) {
        const auto name = file.filename().string();
        // The walk also enters subfolders, but only files directly in the log folder are taken.
        // That keeps the entry names, built from the file name alone, distinct.
        if (file.parent_path() != *dir || !name.starts_with("app") || !name.ends_with(".log")) continue;
        total += fs::file_size(file, error);
        // The size is added before the test. With files of 30, 15 and 10 MiB, the first two go in
        // (45) and the third brings 55, above 50, and ends the loop. Stopping rather than skipping
        // keeps a small older file from following a gap.
        if (total > kLogBytesLimit) break;
        zip.add("logs/" + name, read_whole_file(file));
    }
}

Json summary(const Json& notes) {
    const auto now = std::chrono::system_clock::now();
    return Json{{"program", "Velkor Tandrel"},
                {"version", program_version()},
                {"build", build_description()},
                {"created_utc", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)))},
                {"log_source", logging::log_directory() ? "log files" : "last lines kept in memory"},
                {"operating_system", operating_system()},
                {"notes", notes}};
}

std::string bundle_name() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return fmt::format("velkor-support-{:%Y%m%d-%H%M%S}.zip", fmt::gmtime(now));
}

Response support_bundle(const AppState& state) {
    ZipArchive zip;
    Json notes = Json::array();
    // Comes before the summary because it fills notes, which the summary copies.
    add_servo_dump(zip, state, notes);
    add_calibration_files(zip);
    add_logs(zip);
    zip.add("settings.json", pretty(settings_in_effect(state)));
    zip.add("serial_ports.json", pretty(serial_ports()));
    zip.add("health.json", pretty(health_figures(state)));
    zip.add("summary.json", pretty(summary(notes)));
    return Response::download("application/zip", zip.finish(), bundle_name());
}

}  // namespace

Json health_figures(const AppState& state) {
    auto& robot = state.robot_adapter;
    Json figures{{"connected", robot.connected()}, {"connection", robot.connection_info()}};
    // Without a connected arm the "bus_timings_s" key is absent, not empty; diagnostics are given
    // either way.
    if (auto bus = robot.motors_bus(); bus && robot.connected()) {
        Json timings = Json::object();
        for (const auto& [name, value] : bus->logs()) {
            // The bus log holds values of several types; only those stored as double are taken as
            // timings.
            if (const double* seconds = std::get_if<double>(&value)) timings[name] = *seconds;
        }
        figures["bus_timings_s"] = timings;
    }
    figures["diagnostics"] = robot.diagnostics();
    return figures;
}

void add_support_routes(server::Router& router, AppState& state_of_app) {
    const AppState state = state_of_app;
    router.get(
        "/api/support/bundle",
        [state](const Request&) {
            // The job holds its own copy of the state, as it may run after the handler has
            // returned. guarded is inside the job so that it covers the gathering itself, not just
            // the handing over.
            return Response::on_worker_pool([state] { return server::guarded([&] { return support_bundle(state); }); });
        },
        {"A ZIP for a support request: register dump, calibration, log, settings, version, system, ports, health",
         {},
         {},
         "application/zip"});
}

}  // namespace velkor::api

/*
 * Runs sync reads and sync writes for groups of servos that share one serial line. A group
 * collects ids, or ids with data bytes, and hands them to the packet handler, which builds one
 * broadcast frame and sends it through the port handler. For a read it then gathers status packets
 * until every id has answered or the deadline passes. The port also remembers a request whose
 * answers may still be on their way: a read consults that mark before sending and may renew it
 * afterwards. Groups hold references to both handlers, which must therefore outlive them.
 */
#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor::protocol {

namespace {

constexpr int kOpeningBaud = 1000000;
// Allowance for the USB adapter's latency and the servo's return delay: a silent servo
// must cost milliseconds per attempt, not the whole packet time-out.
constexpr double kAdapterMarginMs = 8.0;
// At 1,000,000 baud a byte thus takes 0.01 ms on the wire.
constexpr double kBitsPerByte = 10.0;  // 8N1: start, 8 data, stop
// Answers come within the wire time, the servo's return delay and the adapter's flush time
// (up to 16 ms on common adapters) after their request; a line still busy after the limit
// has a servo answering far too late to be trusted.
constexpr auto kLateAnswerLimit = std::chrono::milliseconds(20);
constexpr auto kSettleQuiet = std::chrono::milliseconds(10);
// Must stay above kLateAnswerLimit: otherwise a silent line could reach this limit before its
// quiet time ends and be reported as stale.
constexpr auto kSettleLimit = std::chrono::milliseconds(50);
constexpr std::size_t kMaxParams = 250;  // LEN is one byte: parameters + 2

}  // namespace

// ---------------------------------------------------------------- PortHandler

PortHandler::PortHandler(std::string name) : port_name(std::move(name)) {}

// Applies from the next deadline computed. A value below the wire time plus the margin becomes the
// whole wait.
void PortHandler::setPacketTimeoutMillis(double ms) { packet_timeout_ms = ms; }

bool PortHandler::openPort() {
    // Set before the open is tried, so getBaudRate reports this rate even when opening fails.
    baudrate = kOpeningBaud;
    // A mark left from before the opening would otherwise still be matched against the first
    // request.
    unsettled_request.clear();
    return serial.open(port_name, kOpeningBaud);
}

const std::string& PortHandler::openFailure() const { return serial.open_failure(); }

void PortHandler::closePort() { serial.close(); }

bool PortHandler::setBaudRate(int rate) {
    // Zero must be refused because transaction_deadline divides by the rate. The stored rate
    // changes after the port has accepted the new one, so a failed change leaves the deadlines as
    // they were.
    if (rate <= 0 || !serial.set_baud_rate(rate)) return false;
    baudrate = rate;
    // Answers still coming at the old rate arrive as bytes no frame check accepts.
    unsettled_request.clear();
    return true;
}

void PortHandler::mark_unsettled(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& ids,
                                 SerialPort::Clock::time_point sent_at) {
    // Servos of an earlier mark that is not settled yet may still owe answers too.
    if (unsettled_request.empty()) unsettled_ids.clear();
    // Ids are merged, not replaced: if a read of 1 and 2 fails and then a read of 3 and 4 fails,
    // all four stay marked. Settling, a baud rate change or reopening removes the mark; a good
    // repeat of the same request does not.
    for (const auto id : ids)
        if (std::find(unsettled_ids.begin(), unsettled_ids.end(), id) == unsettled_ids.end()) unsettled_ids.push_back(id);
    unsettled_request = request;
    // The newest send time also covers the older requests, since their late-answer windows end
    // earlier.
    unsettled_sent_at = sent_at;
}

int PortHandler::settle_before(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& ids) {
    if (unsettled_request.empty() || unsettled_request == request) return COMM_SUCCESS;
    const bool shares_a_servo = std::any_of(ids.begin(), ids.end(), [this](std::uint8_t id) {
        return std::find(unsettled_ids.begin(), unsettled_ids.end(), id) != unsettled_ids.end();
    });
    // The mark stays in place, so a later request to one of the marked servos still has to settle.
    if (!shares_a_servo) return COMM_SUCCESS;
    const auto give_up = SerialPort::Clock::now() + kSettleLimit;
    // Counted from the send, not from now: a request sent 5 ms ago leaves 15 ms to wait.
    auto quiet_until = unsettled_sent_at + kLateAnswerLimit;
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
        const long count = serial.read_some(sink, std::min(quiet_until, give_up));
        if (count < 0) return COMM_RX_FAIL;
        const auto now = SerialPort::Clock::now();
        // Tested before the give-up time, so a line that has been quiet long enough counts as
        // settled even if the limit passes at the same moment.
        if (count == 0 && now >= quiet_until) break;
        // The mark is kept here, so the next differing request to these servos tries to settle
        // again.
        if (now >= give_up) return COMM_RX_STALE;
        // Late bytes can extend the wait but not shorten it: bytes 5 ms after the send leave the
        // end at 20 ms, bytes at 15 ms move it to 25 ms.
        if (count > 0) quiet_until = std::max(quiet_until, now + kSettleQuiet);
    }
    unsettled_request.clear();
    return COMM_SUCCESS;
}

int PortHandler::getBaudRate() const { return serial.is_open() ? serial.baud_rate() : baudrate; }

bool PortHandler::isOpen() const { return serial.is_open(); }

SerialPort::Clock::time_point PortHandler::transaction_deadline(std::size_t tx_bytes, std::size_t rx_bytes) const {
    // For example, 100 bytes in both directions together at 1,000,000 baud take 1 ms, which gives
    // a wait of 9 ms with the margin.
    const double wire_ms = static_cast<double>(tx_bytes + rx_bytes) * kBitsPerByte * 1000.0 / baudrate;
    const double wait_ms = std::min(wire_ms + kAdapterMarginMs, packet_timeout_ms);
    return SerialPort::Clock::now() +
           std::chrono::duration_cast<SerialPort::Clock::duration>(std::chrono::duration<double, std::milli>(wait_ms));
}

// ---------------------------------------------------------------- PacketHandler

PacketHandler::PacketHandler(int end) : protocol_end(end) {}

int PacketHandler::syncRead(PortHandler& port, std::uint16_t address, std::uint16_t length,
                            const std::vector<std::uint8_t>& ids,
                            std::map<std::uint8_t, std::vector<std::uint8_t>>& data,
                            std::map<std::uint8_t, std::uint8_t>* errors) {
    // Emptied before any check, so that an early return cannot leave values of a previous
    // transaction behind.
    data.clear();
    if (errors) errors->clear();
    if (!port.isOpen()) return COMM_PORT_CLOSED;
    // The address and length bytes count as parameters, so 248 ids fit and 249 do not. Both values
    // travel as single bytes, hence the 0xFF bounds.
    if (ids.empty() || ids.size() + 2 > kMaxParams || address > 0xFF || length > 0xFF) return COMM_NOT_AVAILABLE;

    std::vector<std::uint8_t> params{static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length)};
    params.insert(params.end(), ids.begin(), ids.end());
    const auto request = encode_instruction(BROADCAST_ID, INST_SYNC_READ, params);

    if (const int settled = port.settle_before(request, ids); settled != COMM_SUCCESS) return settled;
    // Needed even after settle_before, which returns without reading when nothing is marked or the
    // servos differ. Leftover bytes would otherwise be parsed as answers to this request.
    port.serial.discard_input();
    // One deadline covers both the write and the answers, counting one packet of the requested
    // length per id.
    const auto deadline = port.transaction_deadline(request.size(), ids.size() * (FRAME_OVERHEAD + length));
    if (!port.serial.write_all(request, deadline)) return COMM_TX_FAIL;
    const auto sent_at = SerialPort::Clock::now();

    bool line_clean = true;
    const int result = receive_answers(port, ids, length, deadline, data, errors, line_clean);
    if (result != COMM_SUCCESS) {
        // Answers from some of the servos are dropped as well: the caller gets the whole group or
        // nothing.
        data.clear();
        if (errors) errors->clear();
    }
    // A success after failed attempts may have taken an earlier attempt's answer, with its
    // own still on the way.
    if (result != COMM_SUCCESS || !line_clean || port.unsettled_by(request)) port.mark_unsettled(request, ids, sent_at);
    return result;
}

int PacketHandler::receive_answers(PortHandler& port, const std::vector<std::uint8_t>& ids, std::uint16_t length,
                                   SerialPort::Clock::time_point deadline,
                                   std::map<std::uint8_t, std::vector<std::uint8_t>>& data,
                                   std::map<std::uint8_t, std::uint8_t>* errors, bool& line_clean) {
    // Bytes are collected over several reads, so a packet split between two chunks is found once
    // its rest has arrived.
    std::vector<std::uint8_t> received;
    received.reserve(ids.size() * (FRAME_OVERHEAD + length) + 64);
    std::array<std::uint8_t, 256> chunk{};
    std::size_t position = 0;
    bool saw_corrupt = false;
    // The ids must be distinct. A repeated id adds just one entry to the map, so the sizes would
    // never match and the loop would run until the deadline.
    while (data.size() < ids.size()) {
        const long count = port.serial.read_some(chunk, deadline);
        if (count < 0) return COMM_RX_FAIL;
        if (count == 0) return saw_corrupt ? COMM_RX_CORRUPT : COMM_RX_TIMEOUT;
        received.insert(received.end(), chunk.begin(), chunk.begin() + count);
        while (auto packet = next_status_packet(received, position, length, saw_corrupt)) {
            const bool asked = std::find(ids.begin(), ids.end(), packet->id) != ids.end();
            // The first answer of a servo is kept; a second one does not replace it.
            if (asked && !data.contains(packet->id)) {
                data.emplace(packet->id, std::move(packet->params));
                if (errors) (*errors)[packet->id] = packet->error;
            } else {
                // An unasked-for or repeated packet does not fail the read, but it shows that
                // other answers are about, so the caller marks the line.
                line_clean = false;
            }
        }
    }
    if (saw_corrupt) line_clean = false;
    return COMM_SUCCESS;
}

int PacketHandler::syncWriteTxOnly(PortHandler& port, std::uint16_t address, std::uint16_t length,
                                   const std::vector<std::uint8_t>& params) {
    if (!port.isOpen()) return COMM_PORT_CLOSED;
    // Up to 246 bytes pass, for example 82 servos with an id and two data bytes each.
    if (params.size() + 2 + 2 > kMaxParams || address > 0xFF || length > 0xFF) return COMM_NOT_AVAILABLE;
    std::vector<std::uint8_t> all{static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length)};
    all.insert(all.end(), params.begin(), params.end());
    const auto request = encode_instruction(BROADCAST_ID, INST_SYNC_WRITE, all);
    // No answer is expected, so the time covers the request alone. That is also why writes neither
    // settle the line nor mark it.
    const auto deadline = port.transaction_deadline(request.size(), 0);
    return port.serial.write_all(request, deadline) ? COMM_SUCCESS : COMM_TX_FAIL;
}

std::string PacketHandler::getTxRxResult(int result) {
    switch (result) {
    case COMM_SUCCESS: return "[TxRxResult] Communication succeeded";
    case COMM_PORT_CLOSED: return "[TxRxResult] Port is not open";
    case COMM_TX_FAIL: return "[TxRxResult] Failed to send the instruction packet";
    case COMM_RX_FAIL: return "[TxRxResult] Failed to read from the port";
    case COMM_RX_TIMEOUT: return "[TxRxResult] No status packet in time";
    case COMM_RX_CORRUPT: return "[TxRxResult] Corrupt status packet";
    case COMM_RX_STALE: return "[TxRxResult] Late answers to an earlier request kept arriving";
    case COMM_NOT_AVAILABLE: return "[TxRxResult] Request not supported by the protocol";
    default: return fmt::format("[TxRxResult] Unknown result {}", result);
    }
}

// Reports the first matching bit only: 0x24 gives the overheat text and leaves the overload
// unmentioned.
std::string PacketHandler::getRxPacketError(std::uint8_t error) {
    if (error & 0x01) return "[ServoStatus] Input voltage error";
    if (error & 0x02) return "[ServoStatus] Angle sensor error";
    if (error & 0x04) return "[ServoStatus] Overheat error";
    if (error & 0x08) return "[ServoStatus] Overcurrent error";
    if (error & 0x20) return "[ServoStatus] Overload error";
    return "";
}

// ---------------------------------------------------------------- GroupSyncRead

GroupSyncRead::GroupSyncRead(PortHandler& port_handler, PacketHandler& packet_handler, std::uint16_t address,
                             std::uint16_t length)
    : port(port_handler), packet(packet_handler), start_address(address), data_length(length) {}

bool GroupSyncRead::addParam(std::uint8_t id) {
    // receive_answers counts distinct ids, so a duplicate here would make the read time out.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
}

void GroupSyncRead::clearParam() {
    ids.clear();
    data.clear();
}

// A failed transaction leaves both maps empty, so getData then gives 0 instead of an older value.
int GroupSyncRead::txRxPacket() { return packet.syncRead(port, start_address, data_length, ids, data, &errors); }

std::uint8_t GroupSyncRead::getError(std::uint8_t id) const {
    const auto found = errors.find(id);
    return found == errors.end() ? 0 : found->second;
}

bool GroupSyncRead::isAvailable(std::uint8_t id, std::uint16_t address, std::uint16_t length) const {
    // The whole range must lie inside the group: with 15 bytes from address 56, two bytes at 69
    // fit and two at 70 do not.
    return data.contains(id) && address >= start_address && address + length <= start_address + data_length;
}

std::uint32_t GroupSyncRead::getData(std::uint8_t id, std::uint16_t address, std::uint16_t length) const {
    // Zero is also a valid reading, so callers need isAvailable to tell the two apart. More than
    // four bytes would not fit the result.
    if (!isAvailable(id, address, length) || length > 4) return 0;
    const auto& bytes = data.at(id);
    return get_value(std::span(bytes).subspan(address - start_address, length), packet.little_endian());
}

// ---------------------------------------------------------------- GroupSyncWrite

GroupSyncWrite::GroupSyncWrite(PortHandler& port_handler, PacketHandler& packet_handler, std::uint16_t address,
                               std::uint16_t length)
    : port(port_handler), packet(packet_handler), start_address(address), data_length(length) {}

bool GroupSyncWrite::addParam(std::uint8_t id, const std::vector<std::uint8_t>& bytes) {
    // Entries are sent end to end without a length of their own, so a wrong width would shift the
    // data of the servos after it.
    if (bytes.size() != data_length) return false;
    for (const auto& entry : entries)
        if (entry.first == id) return false;
    entries.emplace_back(id, bytes);
    return true;
}

bool GroupSyncWrite::changeParam(std::uint8_t id, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != data_length) return false;
    for (auto& entry : entries) {
        if (entry.first == id) {
            entry.second = bytes;
            return true;
        }
    }
    return false;
}

void GroupSyncWrite::clearParam() { entries.clear(); }

int GroupSyncWrite::txPacket() {
    // The entries survive a send, so a group can be updated with changeParam and sent again.
    if (entries.empty()) return COMM_NOT_AVAILABLE;
    std::vector<std::uint8_t> params;
    params.reserve(entries.size() * (1 + data_length));
    for (const auto& [id, bytes] : entries) {
        params.push_back(id);
        params.insert(params.end(), bytes.begin(), bytes.end());
    }
    return packet.syncWriteTxOnly(port, start_address, data_length, params);
}

}  // namespace velkor::protocol

#pragma once
// The program's own servo protocol layer, in place of the servo maker's SDK: a port
// handler, a packet handler, sync-read and sync-write groups and result codes, with the
// names the bus driver calls them by.
//
// Threads: a port handler and everything built on it belong to one thread at a time (the
// owning bus's worker). Every wait on the line is bounded: a transaction waits for the
// bytes it expects at the current rate plus a small margin for the USB adapter, never
// longer than the packet time-out.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velkor_tandrel/robot/motors/protocol/serial_port.hpp"

namespace velkor::protocol {

// Result codes of a transaction.
inline constexpr int COMM_SUCCESS = 0;
inline constexpr int COMM_PORT_CLOSED = -1;   // the port is not open
inline constexpr int COMM_TX_FAIL = -2;       // the request could not be written
inline constexpr int COMM_RX_FAIL = -3;       // reading the line failed
inline constexpr int COMM_RX_TIMEOUT = -6;    // the answers did not all come in time
inline constexpr int COMM_RX_CORRUPT = -7;    // an answer came with a bad checksum
inline constexpr int COMM_RX_STALE = -8;      // late answers to an earlier request kept coming
inline constexpr int COMM_NOT_AVAILABLE = -9; // a request the protocol cannot carry

// Word and byte helpers; a negative value gives the bits of its two's complement.
constexpr std::uint32_t SCS_LOWORD(std::int64_t v) { return static_cast<std::uint64_t>(v) & 0xFFFF; }
constexpr std::uint32_t SCS_HIWORD(std::int64_t v) { return (static_cast<std::uint64_t>(v) >> 16) & 0xFFFF; }
constexpr std::uint32_t SCS_LOBYTE(std::uint32_t w) { return w & 0xFF; }
constexpr std::uint32_t SCS_HIBYTE(std::uint32_t w) { return (w >> 8) & 0xFF; }

class PortHandler {
public:
    explicit PortHandler(std::string port_name);

    const std::string port_name;

    void setPacketTimeoutMillis(double ms);  // outer bound of every transaction
    bool openPort();                         // opens at 1,000,000 baud
    const std::string& openFailure() const;  // why the last openPort failed
    void closePort();
    bool setBaudRate(int baudrate);
    int getBaudRate() const;                 // as the driver reports it
    bool isOpen() const;

    // Deadline of a transaction that writes `tx_bytes` and expects `rx_bytes`: their wire
    // time at the current rate plus the adapter margin, capped by the packet time-out.
    SerialPort::Clock::time_point transaction_deadline(std::size_t tx_bytes, std::size_t rx_bytes) const;

    // A status packet carries no request number, so a late answer would pass for the answer
    // to whatever was asked of the same servo next. After a transaction that may have left
    // answers on their way (a time-out, a corrupt or unasked-for packet), a different
    // request to any of its servos first waits until the line has been quiet for a while.
    // Repeats of the same request go straight on, since an answer to an earlier attempt
    // carries the same register of the same servos, and so do requests to other servos,
    // whose answers are told apart by id. Gives a result code: COMM_RX_STALE when the line
    // did not fall quiet in time.
    int settle_before(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& ids);
    void mark_unsettled(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& ids,
                        SerialPort::Clock::time_point sent_at);
    bool unsettled_by(const std::vector<std::uint8_t>& request) const { return unsettled_request == request; }

    SerialPort serial;

private:
    double packet_timeout_ms = 1000.0;
    int baudrate = 1000000;
    std::vector<std::uint8_t> unsettled_request;  // empty while the line is settled
    std::vector<std::uint8_t> unsettled_ids;
    SerialPort::Clock::time_point unsettled_sent_at{};
};

class PacketHandler {
public:
    // 0: multi-byte values low byte first; 1: high byte first.
    explicit PacketHandler(int protocol_end);

    bool little_endian() const { return protocol_end == 0; }

    // SYNC READ of `length` bytes at `address` from `ids`; fills `data` per id on success,
    // and `errors` (when given) with each answer's error byte.
    int syncRead(PortHandler& port, std::uint16_t address, std::uint16_t length,
                 const std::vector<std::uint8_t>& ids, std::map<std::uint8_t, std::vector<std::uint8_t>>& data,
                 std::map<std::uint8_t, std::uint8_t>* errors = nullptr);
    // SYNC WRITE: `params` holds, per servo, its id and `length` data bytes. No answer.
    int syncWriteTxOnly(PortHandler& port, std::uint16_t address, std::uint16_t length,
                        const std::vector<std::uint8_t>& params);

    // Short text for a result code, placed in error messages.
    static std::string getTxRxResult(int result);
    // Short text for the error byte of a status packet.
    static std::string getRxPacketError(std::uint8_t error);

private:
    int receive_answers(PortHandler& port, const std::vector<std::uint8_t>& ids, std::uint16_t length,
                        SerialPort::Clock::time_point deadline, std::map<std::uint8_t, std::vector<std::uint8_t>>& data,
                        std::map<std::uint8_t, std::uint8_t>* errors, bool& line_clean);

    int protocol_end;
};

class GroupSyncRead {
public:
    GroupSyncRead(PortHandler& port, PacketHandler& packet, std::uint16_t address, std::uint16_t length);

    bool addParam(std::uint8_t id);  // false when the id is already in the group
    void clearParam();
    int txRxPacket();                // one transaction; may be repeated
    bool isAvailable(std::uint8_t id, std::uint16_t address, std::uint16_t length) const;
    // The id's value from the last successful transaction, unsigned; 0 when not available.
    std::uint32_t getData(std::uint8_t id, std::uint16_t address, std::uint16_t length) const;
    // The error byte of the id's answer in the last successful transaction; 0 when none.
    std::uint8_t getError(std::uint8_t id) const;

private:
    PortHandler& port;
    PacketHandler& packet;
    std::uint16_t start_address;
    std::uint16_t data_length;
    std::vector<std::uint8_t> ids;
    std::map<std::uint8_t, std::vector<std::uint8_t>> data;
    std::map<std::uint8_t, std::uint8_t> errors;
};

class GroupSyncWrite {
public:
    GroupSyncWrite(PortHandler& port, PacketHandler& packet, std::uint16_t address, std::uint16_t length);

    // `data` must hold exactly the group's width in bytes.
    bool addParam(std::uint8_t id, const std::vector<std::uint8_t>& data);
    bool changeParam(std::uint8_t id, const std::vector<std::uint8_t>& data);
    void clearParam();
    int txPacket();

private:
    PortHandler& port;
    PacketHandler& packet;
    std::uint16_t start_address;
    std::uint16_t data_length;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> entries;  // in add order
};

}  // namespace velkor::protocol

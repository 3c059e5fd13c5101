/*
 * Lists the machine's serial ports through libserialport and copies the findings into plain
 * strings and numbers, so callers hold no library memory. A port without USB transport, or whose
 * ids can't be read, is still listed, just without a product id.
 */
#include "velkor_tandrel/robot/motor_setup/serial_enumeration.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <libserialport.h>

#include <memory>

namespace velkor {
namespace {

struct PortListDeleter {
    void operator()(sp_port** list) const { sp_free_port_list(list); }
};

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

std::string last_error_text() {
    // The library allocates this text, so it is copied into the string before being freed.
    char* text = sp_last_error_message();
    std::string message = text_or_empty(text);
    sp_free_error_message(text);
    return message;
}

std::optional<int> usb_product_id(const sp_port* port) {
    if (sp_get_port_transport(port) != SP_TRANSPORT_USB) return std::nullopt;
    int vendor_id = 0;
    int product_id = 0;
    if (sp_get_port_usb_vid_pid(port, &vendor_id, &product_id) != SP_OK) return std::nullopt;
    return product_id;
}

}  // namespace

std::vector<SerialPortListing> enumerate_serial_ports() {
    sp_port** raw_list = nullptr;
    if (sp_list_ports(&raw_list) != SP_OK) {
        throw OSError("Could not list the serial ports: " + last_error_text());
    }
    // Owning the list from here on frees it even when building a listing throws.
    std::unique_ptr<sp_port*, PortListDeleter> list(raw_list);
    std::vector<SerialPortListing> ports;
    for (sp_port** entry = list.get(); *entry != nullptr; ++entry) {
        ports.push_back({text_or_empty(sp_get_port_name(*entry)),
                         text_or_empty(sp_get_port_description(*entry)), usb_product_id(*entry)});
    }
    return ports;
}

}  // namespace velkor

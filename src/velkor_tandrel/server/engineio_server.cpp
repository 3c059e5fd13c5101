/*
 * Serves Engine.IO protocol 4 with Socket.IO on top, over HTTP long polling and WebSocket.
 * Incoming text goes through `handle_packet` and `handle_socketio` to the registered handlers.
 * Outgoing frames wait in the session's queue until `flush` answers a waiting poll with them or
 * wakes the WebSocket, for which `next_frame` takes them out one by one. `sessions_` is keyed by
 * the Engine.IO id, `clients_` by a separate id given on joining the default namespace. `emit`,
 * `emit_to` and `disconnect` may start on another thread and post themselves to the loop; the rest
 * take no lock and belong on the loop thread.
 */
#include "velkor_tandrel/server/engineio_server.hpp"

#include "velkor_tandrel/common/console.hpp"

#include <exception>

namespace velkor::server {
namespace {

// Shared and constant, so one broadcast frame can sit in many queues without being copied.
Frame make_frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A ping carries no data of its own, so all sessions share this one frame.
const Frame& ping_frame() {
    static const Frame frame = make_frame("2");
    return frame;
}

EioHttpAnswer error_answer(int code, std::string_view message, int status = 400) {
    nlohmann::ordered_json body;
    body["code"] = code;
    body["message"] = std::string(message);
    return EioHttpAnswer{status, "application/json", body.dump()};
}

EioHttpAnswer bad_request() { return error_answer(3, "Bad request"); }

// Rethrows to get at the message of a standard exception. The failure ends here: the session whose
// handler threw stays open.
void report_handler_failure(std::string_view what, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        print_error_line(std::string("Socket.IO ") + std::string(what) + " handler error: " + error.what());
    } catch (...) {
        print_error_line(std::string("Socket.IO ") + std::string(what) + " handler error: unknown failure");
    }
}

}  // namespace

EngineIoServer::EngineIoServer(AsioEventLoop& loop, EngineIoOptions options)
    : loop_(loop), options_(std::move(options)) {}

EngineIoServer::~EngineIoServer() = default;

void EngineIoServer::on(const std::string& event, EventHandler handler) {
    // A second registration for the same event replaces the first.
    event_handlers_[event] = std::move(handler);
}

// ---- Requests -----------------------------------------------------------------------

std::optional<EioHttpAnswer> EngineIoServer::refusal_for(const EioQuery& query, std::string_view method,
                                                         bool websocket_upgrade) const {
    // An empty result means the request may go on. The tests run from the general to the
    // particular, so an unknown transport is reported before a wrong version or session id.
    if (query.transport != "polling" && query.transport != "websocket") {
        return error_answer(0, "Transport unknown");
    }
    if (query.eio != "4") return error_answer(5, "Unsupported protocol version");
    // The transport named in the query must agree with the kind of request: "websocket" without an
    // upgrade is refused, and so is "polling" with one.
    if (websocket_upgrade != (query.transport == "websocket")) return bad_request();
    // No session id means a handshake, which has to be a GET.
    if (query.sid.empty()) {
        if (method != "GET") return error_answer(2, "Bad handshake method");
        return std::nullopt;
    }
    if (!sessions_.contains(query.sid)) return error_answer(1, "Session ID unknown");
    if (method != "GET" && method != "POST") return bad_request();
    return std::nullopt;
}

void EngineIoServer::handle_polling(std::string_view method, const EioQuery& query, std::string_view body,
                                    const std::string& address, EioRespond respond) {
    // Also guarantees that a session id given here is known, which the `at` lookup below relies
    // on.
    if (auto refusal = refusal_for(query, method, false)) {
        respond(*refusal);
        return;
    }
    if (query.sid.empty()) {
        auto session = open_session(EioSession::Transport::Polling, address);
        respond(EioHttpAnswer{200, "text/plain; charset=UTF-8",
                              encode_open_packet(session->sid, true, options_.ping_interval_ms,
                                                 options_.ping_timeout_ms, options_.max_payload)});
        return;
    }
    auto session = sessions_.at(query.sid);
    // After an upgrade the id is still valid, but polling with it is refused and the session goes
    // on undisturbed.
    if (session->transport != EioSession::Transport::Polling) {
        respond(bad_request());
        return;
    }
    if (method == "GET") {
        if (session->pending_poll) {
            // Only one long poll may wait per session; a second one is a protocol error.
            respond(bad_request());
            // Closing answers the older poll, which is still waiting, with a close packet.
            close_session(session, "overlapping poll");
            return;
        }
        // Stored before `flush`, which looks for it there. With frames queued the poll is answered
        // at once; otherwise it stays open until something is sent.
        session->pending_poll = std::move(respond);
        flush(session);
        return;
    }
    // Tested before parsing, so an oversized body is never split into packets.
    if (body.size() > options_.max_payload) {
        respond(error_answer(3, "Payload too large", 413));
        close_session(session, "payload too large");
        return;
    }
    auto packets = parse_polling_payload(body);
    if (!packets) {
        respond(bad_request());
        close_session(session, "malformed payload");
        return;
    }
    for (const EioPacket& packet : *packets) {
        // A packet may close the session, after which the rest of the payload is dropped: of a
        // message, a close and another message, the last is ignored. The POST itself is still
        // answered "ok".
        if (session->closed) break;
        handle_packet(session, packet);
    }
    respond(EioHttpAnswer{200, "text/plain; charset=UTF-8", "ok"});
}

// ---- WebSocket transport ------------------------------------------------------------

std::shared_ptr<EioSession> EngineIoServer::attach_websocket(const std::shared_ptr<WebSocketLink>& link,
                                                             const EioQuery& query,
                                                             const std::string& address) {
    if (query.sid.empty()) {
        auto session = open_session(EioSession::Transport::WebSocket, address);
        session->websocket = link;
        // Sent directly, past the queue, so the open packet comes before queued frames.
        link->send_direct(make_frame(encode_open_packet(session->sid, false, options_.ping_interval_ms,
                                                        options_.ping_timeout_ms, options_.max_payload)));
        return session;
    }
    auto found = sessions_.find(query.sid);
    if (found == sessions_.end()) return nullptr;
    auto session = found->second;
    // Just a polling session can be upgraded, and by one link at a time. Null tells the caller
    // that the link was not accepted.
    if (session->transport != EioSession::Transport::Polling || session->probe) return nullptr;
    // The link is on trial: polling keeps carrying the traffic until the upgrade packet arrives.
    session->probe = link;
    return session;
}

void EngineIoServer::on_websocket_text(const std::shared_ptr<EioSession>& session,
                                       const std::shared_ptr<WebSocketLink>& link, std::string_view text) {
    if (session->closed) return;
    auto packet = parse_eio_packet(text);
    // Until the upgrade is complete, packets on the trial link serve the handshake and do not
    // reach `handle_packet`.
    if (link == session->probe) {
        if (packet && packet->type == EioType::Ping && packet->data == "probe") {
            // Goes past the queue, whose frames still belong to the polling transport.
            link->send_direct(make_frame("3probe"));
            // The client waits for its long poll to end before it completes the upgrade.
            if (session->pending_poll) answer_poll(session, "6");
        } else if (packet && packet->type == EioType::Upgrade) {
            // The transport changes before `flush`, so frames queued meanwhile leave through the
            // WebSocket. A poll still waiting gets just a no-op packet ("6").
            session->transport = EioSession::Transport::WebSocket;
            session->websocket = link;
            session->probe.reset();
            if (session->pending_poll) answer_poll(session, "6");
            flush(session);
        } else if (!packet || packet->type != EioType::Noop) {
            // Drops the trial link but keeps the session on polling. Clearing `probe` first means
            // the link's later close notice matches nothing and cannot end the session.
            session->probe.reset();
            link->close();
        }
        return;
    }
    // A link that is neither on trial nor in use is closed without harm to the session.
    if (link != session->websocket) {
        link->close();
        return;
    }
    if (!packet) {
        close_session(session, "malformed packet");
        return;
    }
    handle_packet(session, *packet);
}

void EngineIoServer::on_websocket_closed(const std::shared_ptr<EioSession>& session,
                                         const std::shared_ptr<WebSocketLink>& link) {
    // Losing a trial link leaves the polling session alive; losing the link in use ends it.
    if (session->probe == link) {
        session->probe.reset();
        return;
    }
    if (session->websocket == link) close_session(session, "transport close");
}

Frame EngineIoServer::next_frame(const std::shared_ptr<EioSession>& session, const WebSocketLink* link) {
    // The pointer serves as an identity test, so a link that is on trial or no longer in use gets
    // nothing. Null also means an empty queue.
    if (session->closed || session->websocket.get() != link) return nullptr;
    if (session->transport != EioSession::Transport::WebSocket) return nullptr;
    return session->queue.pop();
}

// ---- Sessions -----------------------------------------------------------------------

std::shared_ptr<EioSession> EngineIoServer::open_session(EioSession::Transport transport,
                                                         const std::string& address) {
    auto session = std::make_shared<EioSession>(loop_.context());
    // The id must be settled before the session is stored, as it is the map key; a clash draws a
    // new one.
    do {
        session->sid = random_id();
    } while (sessions_.contains(session->sid));
    session->transport = transport;
    session->address = address;
    sessions_[session->sid] = session;
    // The heartbeat starts with the session, before the client has sent anything more.
    schedule_ping(session);
    return session;
}

void EngineIoServer::close_session(const std::shared_ptr<EioSession>& session, std::string_view) {
    if (session->closed) return;
    // Set before anything else because the disconnect handler runs below: if it sends to this
    // session or closes it again, those calls return at once. The caller must pass its own
    // pointer, not a reference to the one in `sessions_`, which the next line destroys.
    session->closed = true;
    sessions_.erase(session->sid);
    session->heartbeat.cancel();
    leave_default_namespace(session);
    // The waiting poll gets a close packet ("1"), and frames still queued are discarded.
    if (session->pending_poll) answer_poll(session, "1");
    session->queue.take_all();
    // Moved out first, so a close notice arriving from the link no longer finds it in the session.
    if (auto websocket = std::move(session->websocket)) websocket->close();
    if (auto probe = std::move(session->probe)) probe->close();
}

void EngineIoServer::close_all() {
    // Works on a copy, because closing a session erases it from `sessions_`.
    std::vector<std::shared_ptr<EioSession>> open;
    for (auto& [sid, session] : sessions_) open.push_back(session);
    for (auto& session : open) close_session(session, "server shutting down");
}

void EngineIoServer::handle_packet(const std::shared_ptr<EioSession>& session, const EioPacket& packet) {
    switch (packet.type) {
        case EioType::Pong:
            // A pong that answers no ping must not postpone the next one.
            if (!session->awaiting_pong) break;
            session->awaiting_pong = false;
            // The next ping is due one full interval after the pong, not after the previous ping.
            schedule_ping(session);
            break;
        case EioType::Message:
            handle_socketio(session, packet.data);
            break;
        case EioType::Close:
            close_session(session, "client close");
            break;
        case EioType::Open:
            // Open packets go from server to client, so one from a client breaks the protocol.
            close_session(session, "unexpected open packet");
            break;
        // Ignored here; the probe and upgrade packets that count arrive on the trial link and are
        // handled in `on_websocket_text`.
        case EioType::Ping:
        case EioType::Upgrade:
        case EioType::Noop:
            break;
    }
}

bool EngineIoServer::queue_frame(const std::shared_ptr<EioSession>& session, Frame frame,
                                 std::string_view replace_key) {
    // False means the session is closed, either before the call or because its queue refused the
    // frame. Nothing is sent yet; that takes a `flush`.
    if (session->closed) return false;
    if (session->queue.push(std::move(frame), replace_key)) return true;
    close_session(session, "client does not keep up");
    return false;
}

void EngineIoServer::enqueue(const std::shared_ptr<EioSession>& session, Frame frame,
                             std::string_view replace_key) {
    if (queue_frame(session, std::move(frame), replace_key)) flush(session);
}

void EngineIoServer::flush(const std::shared_ptr<EioSession>& session) {
    if (session->closed || session->queue.empty()) return;
    if (session->transport == EioSession::Transport::WebSocket) {
        // The frames stay queued until the link collects them through `next_frame`.
        if (session->websocket) session->websocket->wake();
        return;
    }
    // Without a waiting poll the frames stay queued until the next GET.
    if (!session->pending_poll) return;
    std::string body;
    // Room for the frames and one separator each, one more than needed: three frames of 10 bytes
    // reserve 33 and use 32.
    body.reserve(session->queue.bytes() + session->queue.size());
    for (const Frame& frame : session->queue.take_all()) {
        if (!body.empty()) body.push_back(record_separator);
        body += *frame;
    }
    answer_poll(session, std::move(body));
}

void EngineIoServer::answer_poll(const std::shared_ptr<EioSession>& session, std::string body) {
    // Callers make sure a poll is waiting. It is taken out before the call, so a new poll arriving
    // meanwhile finds the place free; the explicit null is needed because a moved-from callable
    // need not be empty.
    EioRespond respond = std::move(session->pending_poll);
    session->pending_poll = nullptr;
    respond(EioHttpAnswer{200, "text/plain; charset=UTF-8", std::move(body)});
}

// ---- Heartbeat ----------------------------------------------------------------------

void EngineIoServer::schedule_ping(const std::shared_ptr<EioSession>& session) {
    // Rearming cannot recall a timer callback that is already queued as successful. The number
    // captured below no longer matches then, and the callback does nothing.
    std::uint64_t generation = ++session->heartbeat_generation;
    session->heartbeat.expires_after(std::chrono::milliseconds(options_.ping_interval_ms));
    // The weak pointer keeps a waiting timer from holding a closed session in memory.
    session->heartbeat.async_wait([this, weak = std::weak_ptr(session), generation](boost::system::error_code error) {
        auto session = weak.lock();
        if (error || !session || session->closed || session->heartbeat_generation != generation) return;
        send_ping(session);
    });
}

void EngineIoServer::send_ping(const std::shared_ptr<EioSession>& session) {
    // From here the same timer measures the wait for the pong. With an interval of 25000 ms and a
    // timeout of 20000 ms, a client that falls silent is closed about 45 s after its last pong.
    session->awaiting_pong = true;
    std::uint64_t generation = ++session->heartbeat_generation;
    session->heartbeat.expires_after(std::chrono::milliseconds(options_.ping_timeout_ms));
    session->heartbeat.async_wait([this, weak = std::weak_ptr(session), generation](boost::system::error_code error) {
        auto session = weak.lock();
        if (error || !session || session->closed || session->heartbeat_generation != generation) return;
        if (session->awaiting_pong) close_session(session, "ping timeout");
    });
    // Comes last because a full queue closes the session, and closing then cancels the timer armed
    // above.
    enqueue(session, ping_frame());
}

// ---- Socket.IO ----------------------------------------------------------------------

void EngineIoServer::handle_socketio(const std::shared_ptr<EioSession>& session, std::string_view text) {
    auto packet = parse_sio_packet(text);
    if (!packet) {
        // Unreadable Socket.IO text ends the whole session, not just the namespace.
        close_session(session, "malformed Socket.IO packet");
        return;
    }
    switch (packet->type) {
        case SioType::Connect:
            if (packet->nsp == "/") {
                join_default_namespace(session);
            } else {
                // Another namespace is refused but the session stays open. For "/admin" the frame
                // is `44/admin,{"message":"Invalid namespace"}`: a message packet holding a
                // connect error.
                nlohmann::ordered_json error;
                error["message"] = "Invalid namespace";
                enqueue(session, make_frame("44" + packet->nsp + "," + error.dump(-1, ' ', false,
                                                      nlohmann::ordered_json::error_handler_t::replace)));
            }
            break;
        case SioType::Disconnect:
            // Leaves the namespace while the Engine.IO session lives on, so the client can join
            // again and gets a new id.
            if (packet->nsp == "/") leave_default_namespace(session);
            break;
        case SioType::Event: {
            // Events sent before joining are ignored, since handlers are told the sender by its
            // `socket_sid`.
            if (packet->nsp != "/" || session->socket_sid.empty()) break;
            // The packet is moved from here and must not be read afterwards.
            auto event = event_of(std::move(*packet));
            if (!event) {
                close_session(session, "malformed event");
                break;
            }
            dispatch_event(session, *event);
            break;
        }
        default:
            break;
    }
}

void EngineIoServer::join_default_namespace(const std::shared_ptr<EioSession>& session) {
    // A repeated connect changes nothing and gets no answer.
    if (!session->socket_sid.empty()) return;
    do {
        session->socket_sid = random_id();
    } while (clients_.contains(session->socket_sid));
    // Entered, and the connect answer queued, before the handler runs: events the handler emits
    // then find the client and follow the answer.
    clients_[session->socket_sid] = session;
    enqueue(session, make_frame("40{\"sid\":\"" + session->socket_sid + "\"}"));
    // Queueing the answer can close the session when the queue is full; the handler must not
    // announce a client that is already gone.
    if (!connect_handler_ || session->closed) return;
    try {
        connect_handler_(session->socket_sid, session->address);
    } catch (...) {
        report_handler_failure("connect", std::current_exception());
    }
}

void EngineIoServer::leave_default_namespace(const std::shared_ptr<EioSession>& session) {
    if (session->socket_sid.empty()) return;
    // The id is taken out and cleared before the handler runs, so a later call, such as closing
    // after a disconnect, returns at the top and the handler runs once per join.
    std::string sid = std::move(session->socket_sid);
    session->socket_sid.clear();
    clients_.erase(sid);
    if (!disconnect_handler_) return;
    try {
        disconnect_handler_(sid);
    } catch (...) {
        report_handler_failure("disconnect", std::current_exception());
    }
}

void EngineIoServer::dispatch_event(const std::shared_ptr<EioSession>& session, const SioEvent& event) {
    auto handler = event_handlers_.find(event.name);
    // Events nobody registered for are dropped without an answer.
    if (handler == event_handlers_.end()) return;
    try {
        handler->second(session->socket_sid, event.argument);
    } catch (...) {
        report_handler_failure("'" + event.name + "'", std::current_exception());
    }
}

// ---- Sending ------------------------------------------------------------------------

std::string EngineIoServer::replace_key_for(const std::string& event) const {
    // An empty key means the frame is never replaced by a newer one, so unsent frames of that
    // event all count against the queue's limits.
    return options_.replaceable_events.contains(event) ? event : std::string();
}

void EngineIoServer::emit(const std::string& event, const Json& data) {
    if (!loop_.on_loop_thread()) {
        // Captures copies, as the caller's objects may be gone when the loop runs this. Calls from
        // other threads therefore return before anything is queued.
        loop_.post([this, event, data] { emit_on_loop(event, data); });
        return;
    }
    emit_on_loop(event, data);
}

void EngineIoServer::emit_to(const std::string& sid, const std::string& event, const Json& data) {
    if (!loop_.on_loop_thread()) {
        loop_.post([this, sid, event, data] { emit_to_on_loop(sid, event, data); });
        return;
    }
    emit_to_on_loop(sid, event, data);
}

void EngineIoServer::emit_on_loop(const std::string& event, const Json& data) {
    if (clients_.empty()) return;
    // Encoded once; the receivers share the bytes.
    Frame frame = make_frame(encode_event_frame(event, data));
    std::string replace_key = replace_key_for(event);
    std::vector<std::shared_ptr<EioSession>> receivers;
    receivers.reserve(clients_.size());
    for (auto& [sid, session] : clients_) receivers.push_back(session);
    // Only queued here: one write per client costs a system call each, and the caller (the
    // state broadcast) should not pay for two hundred of them before its next pause.
    // Queueing may drop a client that does not keep up, which changes `clients_`.
    for (auto& session : receivers) queue_frame(session, frame, replace_key);
    // The pointers keep the sessions alive until this runs, and `flush` skips those closed in
    // between.
    loop_.post([this, receivers = std::move(receivers)] {
        for (const auto& session : receivers) flush(session);
    });
}

void EngineIoServer::emit_to_on_loop(const std::string& sid, const std::string& event, const Json& data) {
    auto found = clients_.find(sid);
    // The client may have left since the caller learned its id; the event is then dropped
    // silently.
    if (found == clients_.end()) return;
    // A copy, since `enqueue` may close the session and erase the entry `found` points to.
    auto session = found->second;
    enqueue(session, make_frame(encode_event_frame(event, data)), replace_key_for(event));
}

void EngineIoServer::disconnect(const std::string& sid) {
    if (!loop_.on_loop_thread()) {
        loop_.post([this, sid] { disconnect(sid); });
        return;
    }
    auto found = clients_.find(sid);
    if (found == clients_.end()) return;
    auto session = found->second;
    // The disconnect packet is queued before the client leaves. The Engine.IO session itself stays
    // open, and if queueing closed it, the call below finds no id and does nothing.
    enqueue(session, make_frame("41"));
    leave_default_namespace(session);
}

}  // namespace velkor::server

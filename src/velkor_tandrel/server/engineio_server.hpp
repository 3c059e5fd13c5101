#pragma once
// The Engine.IO v4 server (polling, WebSocket, upgrade, heartbeat) with the Socket.IO v5
// default namespace on top: the `SocketIoServer` the handlers see. Thread: the event loop,
// except the `SocketIoServer` calls documented there as callable from any thread.
#include "velkor_tandrel/server/engineio_session.hpp"
#include "velkor_tandrel/server/event_loop_impl.hpp"
#include "velkor_tandrel/server/packets.hpp"
#include "velkor_tandrel/server/socketio.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::server {

struct EngineIoOptions {
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 20000;
    std::size_t max_payload = 1000000;
    // Events whose unsent older frame a newer one replaces in a slow client's queue.
    std::set<std::string> replaceable_events{"state:update"};
};

class EngineIoServer : public SocketIoServer {
public:
    EngineIoServer(AsioEventLoop& loop, EngineIoOptions options);
    ~EngineIoServer() override;

    // SocketIoServer
    void on_connect(ConnectHandler handler) override { connect_handler_ = std::move(handler); }
    void on_disconnect(DisconnectHandler handler) override { disconnect_handler_ = std::move(handler); }
    void on(const std::string& event, EventHandler handler) override;
    void emit(const std::string& event, const Json& data) override;
    void emit_to(const std::string& sid, const std::string& event, const Json& data) override;
    std::size_t client_count() const override { return clients_.size(); }
    void disconnect(const std::string& sid) override;

    const EngineIoOptions& options() const { return options_; }

    // The error answer for a request that cannot be served (bad version, transport or sid),
    // checked before a WebSocket is accepted; nothing when it may go on.
    std::optional<EioHttpAnswer> refusal_for(const EioQuery& query, std::string_view method,
                                             bool websocket_upgrade) const;

    // A polling GET or POST; `respond` is called exactly once, maybe later (long poll).
    void handle_polling(std::string_view method, const EioQuery& query, std::string_view body,
                        const std::string& address, EioRespond respond);

    // A WebSocket that was accepted for `query`. Gives the session it serves, or null when
    // it has none (the link is then closed).
    std::shared_ptr<EioSession> attach_websocket(const std::shared_ptr<WebSocketLink>& link,
                                                 const EioQuery& query, const std::string& address);
    void on_websocket_text(const std::shared_ptr<EioSession>& session,
                           const std::shared_ptr<WebSocketLink>& link, std::string_view text);
    void on_websocket_closed(const std::shared_ptr<EioSession>& session,
                             const std::shared_ptr<WebSocketLink>& link);
    // The next frame `link` should write, or null.
    Frame next_frame(const std::shared_ptr<EioSession>& session, const WebSocketLink* link);

    void close_session(const std::shared_ptr<EioSession>& session, std::string_view reason);
    void close_all();

private:
    std::shared_ptr<EioSession> open_session(EioSession::Transport transport, const std::string& address);
    void handle_packet(const std::shared_ptr<EioSession>& session, const EioPacket& packet);
    void handle_socketio(const std::shared_ptr<EioSession>& session, std::string_view text);
    void join_default_namespace(const std::shared_ptr<EioSession>& session);
    void leave_default_namespace(const std::shared_ptr<EioSession>& session);
    void dispatch_event(const std::shared_ptr<EioSession>& session, const SioEvent& event);
    // Queues a frame, or closes a session whose queue is full; true when queued.
    bool queue_frame(const std::shared_ptr<EioSession>& session, Frame frame, std::string_view replace_key);
    void enqueue(const std::shared_ptr<EioSession>& session, Frame frame, std::string_view replace_key = {});
    void flush(const std::shared_ptr<EioSession>& session);
    void answer_poll(const std::shared_ptr<EioSession>& session, std::string body);
    void schedule_ping(const std::shared_ptr<EioSession>& session);
    void send_ping(const std::shared_ptr<EioSession>& session);
    void emit_on_loop(const std::string& event, const Json& data);
    void emit_to_on_loop(const std::string& sid, const std::string& event, const Json& data);
    std::string replace_key_for(const std::string& event) const;

    AsioEventLoop& loop_;
    EngineIoOptions options_;
    std::unordered_map<std::string, std::shared_ptr<EioSession>> sessions_;  // by Engine.IO sid
    std::unordered_map<std::string, std::shared_ptr<EioSession>> clients_;   // by Socket.IO sid
    ConnectHandler connect_handler_;
    DisconnectHandler disconnect_handler_;
    std::unordered_map<std::string, EventHandler> event_handlers_;
};

}  // namespace velkor::server

// A stand-in for the plug-in's server, in the test process, for what real
// OBS does not show on demand: late replies, dropped connections, missing
// pongs, other protocol versions. It greets, checks the token and records
// what each connection sent; a test's handler answers the requests.
import { once } from "node:events";
import { WebSocketServer } from "ws";

export const TOKEN = "Kq7mWx2Rb9TfPz4HnYc3Ds8VgLe5";
export const STATUS = {
  streaming: false,
  recording: false,
  replayBuffer: false,
  canvas: { w: 1920, h: 1080 },
  povShown: false,
  dualShown: false,
  scene: "Main",
  povSources: ["Cam A"],
  browserSources: false,
};

export class FakePlugin {
  /**
   * onRequest(message, connection) answers a linked connection's request;
   * onConnection(connection) may act on a new connection (return false to
   * skip the greeting); protocol is the one "hello" gives.
   */
  static async start({ onRequest = () => {}, onConnection = () => true, protocol = 2, autoPong = true, status = STATUS } = {}) {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0, autoPong });
    await once(server, "listening");
    return new FakePlugin(server, { onRequest, onConnection, protocol, status });
  }

  constructor(server, { onRequest, onConnection, protocol, status }) {
    this.server = server;
    this.port = server.address().port;
    this.connections = [];
    this.status = status;
    server.on("connection", (socket) => {
      const connection = { socket, received: [], linked: false };
      this.connections.push(connection);
      socket.on("message", (data) => {
        const message = JSON.parse(data.toString());
        connection.received.push(message);
        if (!connection.linked) {
          const good = message.op === "auth" && message.token === TOKEN;
          if (good) {
            connection.linked = true;
            socket.send(JSON.stringify({ op: "ready", ...this.status }));
          } else {
            socket.send(JSON.stringify({ op: "denied" }));
            socket.terminate();
          }
        } else if (message.op === "req") {
          onRequest(message, connection);
        }
      });
      if (onConnection(connection) !== false) {
        socket.send(JSON.stringify({ op: "hello", plugin: "tessil-link", version: "0.1.0", obs: "29.0.2", protocol }));
      }
    });
  }

  static reply(connection, message, fields = {}) {
    connection.socket.send(JSON.stringify({ op: "res", id: message.id, ok: true, ...fields }));
  }

  async stop() {
    for (const { socket } of this.connections) socket.terminate();
    this.server.close();
    await once(this.server, "close");
  }
}

// Test peer for the feedback client: a real Socket.IO server on a loopback port that
// appends every connection, event and disconnection it sees to a JSON-lines file, in the
// order it saw them. Prints "listening <port>" on standard output once it accepts clients.
//
//   node server.js --record FILE [--port N] [--transports LIST] [--ping-interval MS]
//                  [--ping-timeout MS] [--refuse TEXT] [--kill-after N] [--raw-tcp]
//
// Records: {"type":"connect","transport":...}, {"type":"upgrade","transport":...} when the
// client moves to another transport, {"type":"event","event":...,"args":[...],"transport":...},
// {"type":"pong"} for every pong the client sends, {"type":"disconnect","reason":...}, each
// with the socket's "sid".
// --port listens on that port (0, the default: any free one), so that a test can start the
// server again where its clients look for it. --transports is the server's list of Engine.IO
// transports ("polling,websocket" by default; "polling" or "websocket" alone).
// --refuse makes the default namespace refuse every client with TEXT as the reason.
// --kill-after ends the server with SIGKILL 50 ms after it recorded its Nth event, as a crash
// would: no connection is closed in order. (The pause lets the answer to a POST that carried
// the event go out, so that a test knows exactly which events the server took.)
// --raw-tcp listens with a bare TCP server that closes every connection at once and records
// each of them, so that a test can count connection attempts.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const { Server } = require('socket.io');

function parseArgs(argv) {
  const options = {
    pingInterval: 25000, pingTimeout: 20000, rawTcp: false, record: null, refuse: null, port: 0,
    transports: ['polling', 'websocket'], killAfter: 0,
  };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (name === '--record') options.record = argv[++i];
    else if (name === '--ping-interval') options.pingInterval = Number(argv[++i]);
    else if (name === '--ping-timeout') options.pingTimeout = Number(argv[++i]);
    else if (name === '--refuse') options.refuse = argv[++i];
    else if (name === '--raw-tcp') options.rawTcp = true;
    else if (name === '--port') options.port = Number(argv[++i]);
    else if (name === '--transports') options.transports = argv[++i].split(',');
    else if (name === '--kill-after') options.killAfter = Number(argv[++i]);
    else throw new Error(`unknown argument ${name}`);
  }
  if (!options.record) throw new Error('--record FILE is required');
  return options;
}

const options = parseArgs(process.argv.slice(2));
fs.writeFileSync(options.record, '');
// Written synchronously so that nothing recorded is lost when the test kills the server.
const record = (entry) => fs.appendFileSync(options.record, JSON.stringify(entry) + '\n');

function announce(server) {
  server.listen(options.port, '127.0.0.1', () => {
    process.stdout.write(`listening ${server.address().port}\n`);
  });
}

if (options.rawTcp) {
  const server = net.createServer((connection) => {
    record({ type: 'tcp-connection' });
    connection.destroy();
  });
  announce(server);
} else {
  const httpServer = http.createServer();
  const io = new Server(httpServer, {
    pingInterval: options.pingInterval,
    pingTimeout: options.pingTimeout,
    transports: options.transports,
  });
  if (options.refuse !== null) io.use((socket, next) => next(new Error(options.refuse)));
  let events = 0;
  io.on('connection', (socket) => {
    record({ type: 'connect', sid: socket.id, transport: socket.conn.transport.name });
    socket.conn.on('upgrade', (transport) => record({ type: 'upgrade', sid: socket.id, transport: transport.name }));
    socket.onAny((event, ...args) => {
      record({ type: 'event', sid: socket.id, event, args, transport: socket.conn.transport.name });
      // A moment later, so that the answers to what it took have gone out.
      if (++events === options.killAfter) setTimeout(() => process.kill(process.pid, 'SIGKILL'), 50);
    });
    socket.conn.on('packet', (packet) => {
      if (packet.type === 'pong') record({ type: 'pong', sid: socket.id });
    });
    socket.on('disconnect', (reason) => record({ type: 'disconnect', sid: socket.id, reason }));
  });
  announce(httpServer);
}

process.on('SIGTERM', () => process.exit(0));

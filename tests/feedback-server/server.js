// Test peer for the feedback client: a real Socket.IO server on a loopback port that
// appends every connection, event and disconnection it sees to a JSON-lines file, in the
// order it saw them. Prints "listening <port>" on standard output once it accepts clients.
//
//   node server.js --record FILE [--ping-interval MS] [--ping-timeout MS] [--refuse TEXT] [--raw-tcp]
//
// Records: {"type":"connect"}, {"type":"event","event":...,"args":[...]}, {"type":"pong"} for
// every pong the client sends, {"type":"disconnect","reason":...}, each with the socket's "sid".
// --refuse makes the default namespace refuse every client with TEXT as the reason.
// --raw-tcp listens with a bare TCP server that closes every connection at once and records
// each of them, so that a test can count connection attempts.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const { Server } = require('socket.io');

function parseArgs(argv) {
  const options = { pingInterval: 25000, pingTimeout: 20000, rawTcp: false, record: null, refuse: null };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (name === '--record') options.record = argv[++i];
    else if (name === '--ping-interval') options.pingInterval = Number(argv[++i]);
    else if (name === '--ping-timeout') options.pingTimeout = Number(argv[++i]);
    else if (name === '--refuse') options.refuse = argv[++i];
    else if (name === '--raw-tcp') options.rawTcp = true;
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
  server.listen(0, '127.0.0.1', () => {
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
  });
  if (options.refuse !== null) io.use((socket, next) => next(new Error(options.refuse)));
  io.on('connection', (socket) => {
    record({ type: 'connect', sid: socket.id });
    socket.onAny((event, ...args) => record({ type: 'event', sid: socket.id, event, args }));
    socket.conn.on('packet', (packet) => {
      if (packet.type === 'pong') record({ type: 'pong', sid: socket.id });
    });
    socket.on('disconnect', (reason) => record({ type: 'disconnect', sid: socket.id, reason }));
  });
  announce(httpServer);
}

process.on('SIGTERM', () => process.exit(0));

// A small controlling application: a Socket.IO server (npm socket.io, default transports)
// that starts one orvek-flasher per USB port it is given and prints every report of those
// jobs as it comes, then one summary line per job. Reports that the server did not receive
// (it was down, or a job could not reach it) come from the job's standard output as console
// lines and are printed the same way, marked "console".
//
//   node controller.js --package DIR [--flasher PATH] [--listen PORT] PORT...
//
// Printed lines: "JOB-ID event NAME JSON" for an event, "JOB-ID console KEY JSON-TEXT" for a
// console line, and at the end "JOB-ID exit STATUS result RESULT" (RESULT "none" when no
// result arrived). Exits 0 when every job exited 0 with the result "success".
'use strict';

const { spawn } = require('child_process');
const http = require('http');
const readline = require('readline');
const { Server } = require('socket.io');

const EVENTS = ['feedback_log', 'feedback_error_log', 'feedback_progress', 'feedback_result'];

function parseArgs(argv) {
  const options = { flasher: 'orvek-flasher', listen: 0, packageDir: null, ports: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--package') options.packageDir = argv[++i];
    else if (argv[i] === '--flasher') options.flasher = argv[++i];
    else if (argv[i] === '--listen') options.listen = Number(argv[++i]);
    else options.ports.push(argv[i]);
  }
  if (!options.packageDir || options.ports.length === 0) {
    process.stderr.write('usage: node controller.js --package DIR [--flasher PATH] [--listen PORT] PORT...\n');
    process.exit(2);
  }
  return options;
}

// Reads console lines "$$key$$value$$" from a job's standard output; a value may span lines
// and ends at the first "$$" that ends a line. Other lines are the job's own notes.
function readConsoleLines(stream, onReport) {
  let key = null;
  let value = '';
  readline.createInterface({ input: stream }).on('line', (line) => {
    if (key === null) {
      if (!line.startsWith('$$')) return;
      const keyEnd = line.indexOf('$$', 2);
      if (keyEnd < 0) return;
      key = line.slice(2, keyEnd);
      value = line.slice(keyEnd + 2);
    } else {
      value += '\n' + line;
    }
    if (value.endsWith('$$')) {
      // A "\" after a "$" that precedes another "$" or ends the value was put there by the job.
      onReport(key, value.slice(0, -2).replace(/\$\\/g, '$'));
      key = null;
    }
  });
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const jobs = new Map();  // id -> { status, result }
  const print = (id, kind, name, value) => process.stdout.write(`${id} ${kind} ${name} ${JSON.stringify(value)}\n`);

  const httpServer = http.createServer();
  const io = new Server(httpServer);
  io.on('connection', (socket) => {
    for (const name of EVENTS) {
      socket.on(name, (report) => {
        const job = jobs.get(report.id);
        if (job && name === 'feedback_result') job.result = report.result;
        print(report.id, 'event', name, report);
      });
    }
  });

  const startJob = (port, address) => {
    const id = `job-${port}`;
    const job = { status: null, result: 'none' };
    jobs.set(id, job);
    const child = spawn(options.flasher, ['-path', options.packageDir, '-port', port, '-id', id, '-address', address],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
    readConsoleLines(child.stdout, (key, value) => {
      if (key === 'result') job.result = value;
      print(id, 'console', key, value);
    });
    child.on('close', (status) => {
      job.status = status;
      if ([...jobs.values()].every((j) => j.status !== null)) finish();
    });
  };

  const finish = () => {
    let ok = true;
    for (const [id, job] of jobs) {
      process.stdout.write(`${id} exit ${job.status} result ${job.result}\n`);
      ok = ok && job.status === 0 && job.result === 'success';
    }
    io.close();
    process.exit(ok ? 0 : 1);
  };

  httpServer.listen(options.listen, '127.0.0.1', () => {
    const address = `127.0.0.1:${httpServer.address().port}`;
    for (const port of options.ports) startJob(port, address);
  });
}

main();

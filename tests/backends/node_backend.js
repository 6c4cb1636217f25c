#!/usr/bin/env node
// A KavrilonApiServer backend on Node's @grpc/grpc-js (pinned by package-lock.json).
//
//   node node_backend.js --port PORT --proto-dir DIR [--cert PEM --key PEM [--client-ca PEM]]
//
// DIR holds server_grpc.proto, which @grpc/proto-loader reads at run time; the
// google.rpc.Status of the details comes from rpc_status.proto beside this
// file (protobufjs). With --cert and --key it serves over TLS with that pair,
// and with --client-ca it requires a client certificate issued by that CA
// (mutual TLS). Prints "listening on port N" once it serves, and
// "started ID" for each Load.work call as it begins. SIGTERM stops it
// gracefully (tryShutdown: no new calls, the calls in flight finish), then it
// exits. The targets are those of python_backend.py, which lists them.
"use strict";

const path = require("path");
const grpc = require("@grpc/grpc-js");
const protoLoader = require("@grpc/proto-loader");
const protobuf = require("protobufjs");

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`node_backend: ${name} is missing`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

const port = Number(arg("--port"));
const fs = require("fs");
const optional = (name) => (process.argv.includes(name) ? arg(name) : null);

function credentials() {
  const cert = optional("--cert");
  if (cert === null) return grpc.ServerCredentials.createInsecure();
  const ca = optional("--client-ca");
  return grpc.ServerCredentials.createSsl(
    ca === null ? null : fs.readFileSync(ca),
    [{ private_key: fs.readFileSync(arg("--key")), cert_chain: fs.readFileSync(cert) }],
    ca !== null,
  );
}
const def = protoLoader.loadSync(path.join(arg("--proto-dir"), "server_grpc.proto"), {
  keepCase: true,
  defaults: true,
});
const Status = protobuf.loadSync(path.join(__dirname, "rpc_status.proto")).lookupType("google.rpc.Status");

// Buffers are reply bytes sent as they are (Raw.reply); anything else is a ServerOutput.
const execDef = def.KavrilonApiServer.exec;
const service = {
  exec: {
    ...execDef,
    responseSerialize: (v) => (Buffer.isBuffer(v) ? v : execDef.responseSerialize(v)),
  },
};

function varintLen(n) {
  let size = 1;
  while (n >= 0x80) {
    n = Math.floor(n / 128);
    size++;
  }
  return size;
}

// The length of a result text whose ServerOutput encodes to `encoded` bytes.
function resultLength(encoded) {
  if (encoded === 0) return 0;
  for (let n = Math.max(0, encoded - 11); n < encoded; n++) {
    if (1 + varintLen(n) + n === encoded) return n;
  }
  throw new Error(`no ServerOutput encodes to ${encoded} bytes`);
}

function failure(code, details, statusBin) {
  const metadata = new grpc.Metadata();
  if (statusBin) metadata.set("grpc-status-details-bin", statusBin);
  return { code, details, metadata };
}

function exec(call, callback) {
  const { target, method } = call.request;
  const params = call.request.params || [];
  switch (`${target}.${method}`) {
    case "Echo.say":
      return callback(null, { result: params.join(" ") });
    case "Status.fail": {
      const code = Number(params[0]);
      let bin = null;
      if (params.length > 2) {
        const st = Status.create({
          code,
          message: params[1],
          details: [{ type_url: params[2], value: Buffer.from(params[3], "hex") }],
        });
        bin = Buffer.from(Status.encode(st).finish());
      }
      return callback(failure(code, params[1], bin));
    }
    case "Status.afterHeaders": {
      const md = new grpc.Metadata();
      md.set("x-backend", "node");
      call.sendMetadata(md);
      return callback(failure(Number(params[0]), params[1]));
    }
    case "Status.badDetails":
      return callback(failure(Number(params[0]), params[1], Buffer.from([0xff, 0xff, 0xff])));
    case "Big.reply":
      return callback(null, { result: "x".repeat(resultLength(Number(params[0]))) });
    case "Raw.reply":
      return callback(null, Buffer.from(params[0], "hex"));
    case "Clock.sleep":
      return setTimeout(() => callback(null, { result: `slept ${params[0]} ms` }), Number(params[0]));
    case "Meta.echo": {
      const meta = [];
      for (const [k, vs] of Object.entries(call.metadata.toJSON())) {
        if (!k.startsWith("x-") && k !== "authorization" && k !== "cookie") continue;
        for (const v of vs) meta.push([k, String(v)]);
      }
      const deadline = call.getDeadline();
      const has = deadline instanceof Date || (typeof deadline === "number" && Number.isFinite(deadline));
      return callback(null, { result: JSON.stringify({ meta, deadline: has }) });
    }
    case "Cancel.wait": {
      let done = false;
      const timer = setTimeout(() => {
        done = true;
        callback(null, { result: `waited ${params[0]}` });
      }, Number(params[1]));
      // grpc-js may also emit it once an answered call's stream goes: only a
      // cancel before the answer counts.
      call.on("cancelled", () => {
        if (done) return;
        clearTimeout(timer);
        console.log(`cancelled ${params[0]}`);
      });
      return undefined;
    }
    case "Load.work":
      console.log(`started ${params[0]}`);
      return setTimeout(() => callback(null, { result: `done ${params[0]}` }), Number(params[1]));
    default:
      return callback(failure(grpc.status.NOT_FOUND, "no such target"));
  }
}

const server = new grpc.Server();
server.addService(service, { exec });
server.bindAsync(`127.0.0.1:${port}`, credentials(), (err, bound) => {
  if (err) {
    console.error(`node_backend: cannot listen on port ${port}: ${err.message}`);
    process.exit(1);
  }
  const version = require("@grpc/grpc-js/package.json").version;
  console.log(`listening on port ${bound} (@grpc/grpc-js ${version})`);
});

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  console.log("stopping");
  server.tryShutdown(() => {
    console.log("stopped");
    process.exit(0);
  });
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

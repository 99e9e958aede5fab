#!/usr/bin/python3
"""Clients that mean the bench controller harm, for its tests.

    bench_intruder.py hostile ADDRESS ID SEED       as a job's own connection (ID is the job's id as
                                                    its flasher was given it): the values that once
                                                    stopped the history, 8 lines of 900 kB, 99
                                                    progress events, then a fuzzed stream; then it
                                                    leaves, and the job's flasher speaks
    bench_intruder.py outsider URL STOPFILE OUT     follows URL's /api/live and forges, with every
                                                    job id it sees there, a failure for the job,
                                                    until STOPFILE exists; writes what it saw to OUT
    bench_intruder.py request METHOD URL [NAME:VALUE...] [BODY]
                                                    one HTTP request with those headers; prints the
                                                    status and the answer
    bench_intruder.py live URL [NAME:VALUE...]      the status of a WebSocket handshake at URL
    bench_intruder.py feed URL STOPFILE OUT         the messages of URL's /api/live, one JSON a
                                                    line in OUT, until STOPFILE exists
    bench_intruder.py malformed URL                 Engine.IO and Socket.IO packets that cannot be
                                                    read, each on a connection of its own, and a
                                                    polling request of garbage; prints how many
                                                    connections took them
    bench_intruder.py hold DATABASE STOPFILE        holds DATABASE locked (BEGIN EXCLUSIVE), as a
                                                    backup or an sqlite3 shell may, until STOPFILE
                                                    exists; prints "held" once it holds it
"""
import asyncio
import json
import os
import random
import sys

import aiohttp
import socketio

EVENTS = (("feedback_log", "log"), ("feedback_error_log", "log"), ("feedback_progress", "progress"),
          ("feedback_result", "result"))
VALUES = [None, True, 0, -1, 101, 10**30, 2**64, 1.5, "", "50", "\ud800", "a\udfffb", "\x00", [], {}, [1],
          "【Code】 " + "9" * 30, "success", "fail", "x" * 5000]


def fuzzed(rng, job_id):
    name, member = rng.choice(EVENTS + (("feedback_other", "log"),))
    value = rng.choice(VALUES) if rng.random() < 0.7 else "".join(
        chr(rng.choice([rng.randrange(0x20, 0x80), rng.randrange(0xd800, 0xe000), rng.randrange(0x80, 0x110000)]))
        for _ in range(rng.randrange(40)))
    report = rng.choice([{member: value, "id": job_id, "portPath": rng.choice([[1, 1], [10**30], "1-1", None])},
                         {member: value, "id": rng.choice([job_id, 7, None, job_id + "x"])}, value, [value]])
    return name, report


async def hostile(address, job_id, seed):
    rng = random.Random(int(seed))
    client = socketio.AsyncClient()
    await client.connect(f"http://{address}", wait_timeout=10)
    port = [1, 1]
    await client.emit("feedback_progress", {"progress": 10**30, "id": job_id, "portPath": port})
    await client.emit("feedback_log", {"log": "lone \ud800 surrogate", "id": job_id, "portPath": port})
    for _ in range(8):
        await client.emit("feedback_log", {"log": "y" * 900_000, "id": job_id, "portPath": port})
    for n in range(1, 100):
        await client.emit("feedback_progress", {"progress": n, "id": job_id, "portPath": port})
    for _ in range(300):
        await client.emit(*fuzzed(rng, job_id))
    await client.sleep(0.5)
    await client.disconnect()


async def outsider(url, stop_file, out):
    seen = {"messages": 0, "bytes": 0, "largest": 0, "ids": [], "forged": 0}
    rng = random.Random(1)
    feed = socketio.AsyncClient()
    await feed.connect(url, wait_timeout=10)
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url + "api/live") as live:
            while not os.path.exists(stop_file):
                try:
                    message = await live.receive(timeout=0.2)
                except asyncio.TimeoutError:
                    continue
                if message.type != aiohttp.WSMsgType.TEXT:
                    break
                seen["messages"] += 1
                seen["bytes"] += len(message.data.encode())
                seen["largest"] = max(seen["largest"], len(message.data.encode()))
                data = json.loads(message.data)
                views = data.get("ports", []) + ([data["port"]] if "port" in data else [])
                for view in views:
                    job_id = (view.get("job") or {}).get("id")
                    if not job_id or (view["job"].get("result") != "running"):
                        continue
                    if job_id not in seen["ids"]:
                        seen["ids"].append(job_id)
                    await feed.emit("feedback_error_log", {"log": "\n【Code】 20099\n【Reason】FORGED reason",
                                                           "id": job_id, "portPath": [1, 1]})
                    await feed.emit("feedback_result", {"result": "fail", "id": job_id, "portPath": [1, 1]})
                    await feed.emit("feedback_progress", {"progress": 100, "id": job_id})
                    await feed.emit(*fuzzed(rng, job_id))
                    seen["forged"] += 1
    await feed.disconnect()
    with open(out, "w", encoding="utf-8") as file:
        json.dump(seen, file)


def headers_and_body(args):
    headers, body = {}, None
    for arg in args:
        name, sep, value = arg.partition(":")
        if sep and name and " " not in name and not arg.startswith("{"):
            headers[name] = value
        else:
            body = arg
    return headers, body


async def request(method, url, *args):
    headers, body = headers_and_body(args)
    async with aiohttp.ClientSession(skip_auto_headers=["Content-Type"]) as session:
        async with session.request(method, url, headers=headers, data=body) as answer:
            print(answer.status, await answer.text())


async def live(url, *args):
    headers, _ = headers_and_body(args)
    async with aiohttp.ClientSession() as session:
        try:
            async with session.ws_connect(url, headers=headers) as socket:
                message = await socket.receive(timeout=10)
                print(101, json.loads(message.data)["type"])
        except aiohttp.WSServerHandshakeError as error:
            print(error.status)


async def feed(url, stop_file, out):
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url + "api/live") as live:
            with open(out, "w", encoding="utf-8") as file:
                while not os.path.exists(stop_file):
                    try:
                        message = await live.receive(timeout=0.2)
                    except asyncio.TimeoutError:
                        continue
                    if message.type != aiohttp.WSMsgType.TEXT:
                        break
                    file.write(message.data + "\n")
                    file.flush()


MALFORMED = ['42[null]', '42', '4x', '40/other,', '44', '4' * 1000, '451-["feedback_log",{"_placeholder":true,"num":0}]',
             '42' + '[' * 100000 + ']' * 100000]


async def malformed(url):
    taken = 0
    async with aiohttp.ClientSession() as session:
        for packet in MALFORMED:
            async with session.ws_connect(url + "socket.io/?EIO=4&transport=websocket", max_msg_size=0) as socket:
                await socket.receive(timeout=5)  # the server's open packet
                await socket.send_str("40")
                await socket.receive(timeout=5)  # the namespace's connect
                await socket.send_str(packet)
                await socket.send_str("3")  # a pong: the connection still reads
                taken += 1
        async with session.post(url + "socket.io/?EIO=4&transport=polling", data="garbage") as answer:
            await answer.read()
    print(taken)


def hold(database, stop_file):
    import sqlite3
    import time
    db = sqlite3.connect(database, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    print("held", flush=True)
    while not os.path.exists(stop_file):
        time.sleep(0.05)
    db.execute("COMMIT")


def main(verb, *args):
    if verb == "hostile":
        asyncio.run(hostile(*args))
    elif verb == "outsider":
        asyncio.run(outsider(*args))
    elif verb == "request":
        asyncio.run(request(*args))
    elif verb == "live":
        asyncio.run(live(*args))
    elif verb == "feed":
        asyncio.run(feed(*args))
    elif verb == "malformed":
        asyncio.run(malformed(*args))
    elif verb == "hold":
        hold(*args)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

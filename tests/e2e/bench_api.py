#!/usr/bin/python3
"""The bench controller's JSON API and database, as its tests read them.

    bench_api.py get URL                  the answer's JSON (exit 1 unless 200)
    bench_api.py status URL               the HTTP status alone
    bench_api.py wait URL EXPR SECONDS    polls URL until EXPR (Python, on the answer "d") holds;
                                          prints the answer, or the last one and exits 1
    bench_api.py fields URL NAME...       of each object of the answer (or of the one object): the
                                          members NAME, joined by "|", one object a line
    bench_api.py sql DATABASE QUERY       the rows, one a line, columns joined by "|"
"""
import json
import sqlite3
import sys
import time
import urllib.error
import urllib.request


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def main(verb, *args):
    if verb == "get":
        status, data = fetch(args[0])
        print(json.dumps(data, ensure_ascii=False))
        return 0 if status == 200 else 1
    if verb == "status":
        print(fetch(args[0])[0])
        return 0
    if verb == "wait":
        url, expression, seconds = args
        deadline = time.monotonic() + float(seconds)
        data = None
        while time.monotonic() < deadline:
            try:
                status, data = fetch(url)
                if status == 200 and eval(expression, {"d": data}):
                    print(json.dumps(data, ensure_ascii=False))
                    return 0
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        print(f"timed out after {seconds} s waiting for {expression}; last answer: "
              f"{json.dumps(data, ensure_ascii=False)}")
        return 1
    if verb == "fields":
        status, data = fetch(args[0])
        for item in data if isinstance(data, list) else [data]:
            print("|".join("" if item.get(name) is None else str(item[name]) for name in args[1:]))
        return 0 if status == 200 else 1
    if verb == "sql":
        database = sqlite3.connect(f"file:{args[0]}?mode=ro", uri=True)
        for row in database.execute(args[1]):
            print("|".join("" if v is None else str(v) for v in row))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

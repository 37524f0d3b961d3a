"""The monitoring kit of deploy/prometheus against a real Prometheus: the alerting
rules pass `promtool check rules` and their own `promtool test rules`, and a
Prometheus started here on loopback scrapes a relay under a short match, loads
the rules without an error, and answers every query of the Grafana dashboard
with data."""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import websockets.exceptions

from relay import Relay, free_port
from test_match import EVERYONE, next_binary, plain, start_match
from ws_client import connect

ORIGIN = "http://test.invalid"
KIT = os.path.join(os.environ.get("QV_SOURCE_DIR", "../.."), "deploy", "prometheus")
RULES = os.path.join(KIT, "quorvantis-relay.rules.yml")
DASHBOARD = os.path.join(KIT, "quorvantis-relay-dashboard.json")
SCRAPE_SECONDS = 1
# What Grafana puts for its variables: every relay, and a rate window of four
# scrapes, as $__rate_interval comes out for this scrape interval.
GRAFANA_VARIABLES = {"$__rate_interval": f"{4 * SCRAPE_SECONDS}s", "$instance": ".*"}


def dashboard_queries():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            yield panel["title"], target["expr"]


def with_variables(expr):
    for name, value in GRAFANA_VARIABLES.items():
        expr = expr.replace(name, value)
    return expr


@unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
class Rules(unittest.TestCase):
    def promtool(self, *args):
        return subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120, cwd=KIT)

    def test_rules_check(self):
        done = self.promtool("check", "rules", RULES)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_rules_unit_tests(self):
        done = self.promtool("test", "rules", "quorvantis-relay.rules.test.yml")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_example_scrape_config(self):
        done = self.promtool("check", "config", "prometheus.yml")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class Prometheus:
    """A Prometheus server of its own on a loopback port, with a temporary
    configuration and data directory, scraping `target` every second."""

    def __init__(self, target):
        self.dir = tempfile.mkdtemp(prefix="qv-prometheus-")
        self.port = free_port()
        shutil.copy(RULES, self.dir)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: {SCRAPE_SECONDS}s\n  evaluation_interval: {SCRAPE_SECONDS}s\n"
                    "rule_files:\n  - quorvantis-relay.rules.yml\n"
                    "scrape_configs:\n  - job_name: quorvantis-relay\n"
                    f"    static_configs:\n      - targets: ['{target}']\n")
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w+")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={self.dir}/prometheus.yml", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)

    def get(self, path, **query):
        url = f"http://127.0.0.1:{self.port}{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with urllib.request.urlopen(url, timeout=10) as res:
            return json.load(res) if res.headers.get_content_type() == "application/json" else res.read()

    def query(self, expr):
        answer = self.get("/api/v1/query", query=expr)
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    def wait_for(self, what, check, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus ended: {self.output()}")
            try:
                if check():
                    return
            except OSError:
                pass  # not listening yet
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {timeout} s: {self.output()}")
            time.sleep(0.2)

    def output(self):
        self.log.seek(0)
        return self.log.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, True)


@unittest.skipUnless(shutil.which("prometheus"), "prometheus is not installed")
class DashboardAgainstPrometheus(unittest.TestCase):
    def test_every_dashboard_query_returns_data(self):
        metrics_port = free_port()
        relay = Relay(env={"QUORVANTIS_ORIGINS": ORIGIN,
                           "QUORVANTIS_METRICS_BIND": f"127.0.0.1:{metrics_port}"}).start()
        self.addCleanup(relay.stop)
        prometheus = Prometheus(f"127.0.0.1:{metrics_port}")
        self.addCleanup(prometheus.stop)
        prometheus.wait_for("readiness", lambda: prometheus.get("/-/ready") is not None)

        # A short match while Prometheus scrapes: a refused page, two players,
        # packets both ways, and a scrape or more on each side of it.
        async def match():
            try:
                async with connect(relay.port, origin="http://elsewhere.invalid"):
                    pass
            except websockets.exceptions.InvalidStatusCode:
                pass
            sockets, _, _ = await start_match(relay.port, ["Alpha", "Bravo"], negotiate=False)
            a, b = sockets
            try:
                for round in range(20):
                    await a.send(plain(EVERYONE, b"%03d" % round))
                    await b.send(plain(EVERYONE, b"%03d" % round))
                    await next_binary(b)
                    await next_binary(a)
                    await asyncio.sleep(0.1)
            finally:
                for ws in sockets:
                    await ws.close()

        def scraped(samples):
            found = prometheus.query(f'count_over_time(up{{job="quorvantis-relay"}}[1h])')
            return found and float(found[0]["value"][1]) >= samples

        prometheus.wait_for("first scrapes", lambda: scraped(2))
        asyncio.run(asyncio.wait_for(match(), 60))
        # Scraped after the match, within every rate window of the dashboard.
        started = prometheus.query('count_over_time(up{job="quorvantis-relay"}[1h])')[0]["value"][1]
        prometheus.wait_for("scrapes after the match", lambda: scraped(float(started) + 2))

        up = prometheus.query('up{job="quorvantis-relay"}')
        self.assertEqual([float(s["value"][1]) for s in up], [1.0], up)
        for title, expr in dashboard_queries():
            with self.subTest(panel=title, expr=expr):
                result = prometheus.query(with_variables(expr))
                self.assertTrue(result, f"no data for {expr}")
        packets = prometheus.query(
            'sum(quorvantis_relay_packets_in_total{job="quorvantis-relay",transport="plain"})')
        self.assertEqual(float(packets[0]["value"][1]), 40.0)

        # The rules load and evaluate against the real series without an error.
        def evaluated():
            groups = prometheus.get("/api/v1/rules")["data"]["groups"]
            rules = [r for g in groups for r in g["rules"]]
            return len(rules) == 8 and all(r.get("lastEvaluation", "").startswith("2") and
                                           r["health"] == "ok" for r in rules)
        prometheus.wait_for("rule evaluation", evaluated)


if __name__ == "__main__":
    unittest.main()

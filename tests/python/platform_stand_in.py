"""A stand-in platform and identity service on 127.0.0.1 for the `korvex`
command line: the sign-in configuration, device authorization (always
pending), a token endpoint that rotates refresh tokens as a real identity
service does (each refresh token works once), and evaluations whose status a
test sets, and that a submission creates. Every request is recorded."""

import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs


class StandInPlatform:
    def __init__(self, refresh_delay=0.0):
        self.lock = threading.Lock()
        self.requests = []  # (method, path)
        self.refresh_delay = refresh_delay
        self.generation = 0
        self.valid_refresh = "rt_0"
        self.valid_access = {"at_0"}
        self.rejected_refreshes = 0
        self.evaluation_status = "running"
        platform = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, document):
                body = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with platform.lock:
                    platform.requests.append(("GET", self.path))
                if self.path == "/v1/info":
                    base = platform.url
                    return self.reply(200, {
                        "urls": {"app": base, "dashboard": base},
                        "auth": {"cli": {"clientId": "client_cli"},
                                 "deviceAuthorizationEndpoint": base + "/oauth/device",
                                 "tokenEndpoint": base + "/oauth/token"},
                    })
                if self.path.startswith("/v1/evaluations/"):
                    token = self.headers.get("Authorization", "").removeprefix("Bearer ")
                    with platform.lock:
                        known = token in platform.valid_access
                        status = platform.evaluation_status
                    if not known:
                        return self.reply(401, {"error": {"message": "unknown token"}})
                    evaluation_id = self.path.rsplit("/", 1)[1]
                    return self.reply(200, {"id": evaluation_id, "status": status,
                                            "progress": {"completedEpisodes": 0, "totalEpisodes": 10}})
                self.reply(404, {"error": {"message": "not found"}})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = parse_qs(self.rfile.read(length).decode())
                with platform.lock:
                    platform.requests.append(("POST", self.path))
                if self.path == "/oauth/device":
                    return self.reply(200, {"device_code": "dev_1", "user_code": "ABCD-EFGH",
                                            "verification_uri": platform.url + "/device",
                                            "expires_in": 900, "interval": 1})
                if self.path == "/v1/evaluations":
                    token = self.headers.get("Authorization", "").removeprefix("Bearer ")
                    with platform.lock:
                        known = token in platform.valid_access
                    if not known:
                        return self.reply(401, {"error": {"message": "unknown token"}})
                    return self.reply(201, {"id": "eval_new"})
                if self.path == "/oauth/token":
                    grant = form.get("grant_type", [""])[0]
                    if grant != "refresh_token":
                        return self.reply(400, {"error": "authorization_pending"})
                    presented = form.get("refresh_token", [""])[0]
                    with platform.lock:
                        if presented != platform.valid_refresh:
                            platform.rejected_refreshes += 1
                            return self.reply(400, {"error": "invalid_grant",
                                                    "error_description": "refresh token already used"})
                        platform.generation += 1
                        n = platform.generation
                        platform.valid_refresh = f"rt_{n}"
                        platform.valid_access.add(f"at_{n}")
                    # Widen the window in which another process could use the old token.
                    threading.Event().wait(platform.refresh_delay)
                    return self.reply(200, {"access_token": f"at_{n}", "refresh_token": f"rt_{n}"})
                self.reply(404, {"error": {"message": "not found"}})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def count(self, method, path_prefix):
        with self.lock:
            return sum(1 for m, p in self.requests if m == method and p.startswith(path_prefix))


def cli_env(config_home, **extra):
    """The environment of a `korvex` child: its own configuration folder, no
    keychain (tokens go to credentials.json), no platform variables."""
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "KORVEX_PROFILE", "KORVEX_PLATFORM_URL",
                 "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                 "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    env["XDG_CONFIG_HOME"] = str(config_home)
    env.update(extra)
    return env


def sign_in(config_home, platform_url, profile="work", access="at_0", refresh="rt_0"):
    """A profile signed in to `platform_url`, as a finished `korvex login` leaves it."""
    folder = config_home / "korvex"
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    (folder / "config.toml").write_text(
        f'default_profile = "{profile}"\n\n[profiles.{profile}]\nplatform_url = "{platform_url}"\n')
    credentials = folder / "credentials.json"
    credentials.write_text(json.dumps({profile: {"access_token": access, "refresh_token": refresh}}, indent=2))
    credentials.chmod(0o600)


def start_cli(args, env, **kwargs):
    """`korvex ARGS` as its own process, the way the console script runs it."""
    return subprocess.Popen([sys.executable, "-m", "korvex.cli", *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)

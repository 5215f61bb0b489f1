"""The notebook server's Quillmor extension.

- "/quillmor/relay/socket": the desktop window's command relay connects here
  (web socket, with the server's token as query key `token`).
- "/quillmor/relay/command": notebooks POST {"method", "params"} here (with
  the server's token); the command goes to the desktop window over the relay
  and its {"ok", "value"} or {"ok": false, "error"} comes back.
- "/lab" leads to the notebook list when JupyterLab is not installed.
"""
import asyncio
import hmac
import importlib.util
import json
import os
import uuid

from tornado import web, websocket

PAGE_ORIGINS = ("quillmor://localhost", "null")


class _Relay:
    socket = None
    pending = {}


def _token_matches(given, expected):
    return bool(expected) and hmac.compare_digest(given.encode(), expected.encode())


class RelaySocket(websocket.WebSocketHandler):
    def initialize(self, token):
        self.token = token

    def check_origin(self, origin):
        return origin in PAGE_ORIGINS or super().check_origin(origin)

    def open(self):
        if not _token_matches(self.get_argument("token", ""), self.token):
            self.close(4001, "wrong token")
            return
        _Relay.socket = self

    def on_message(self, message):
        try:
            answer = json.loads(message)
        except ValueError:
            return
        waiter = _Relay.pending.pop(answer.get("requestId"), None)
        if waiter is not None and not waiter.done():
            waiter.set_result(answer)

    def on_close(self):
        if _Relay.socket is self:
            _Relay.socket = None


class RelayCommand(web.RequestHandler):
    def initialize(self, token):
        self.token = token

    def check_xsrf_cookie(self):
        # Callers prove themselves with the token in the Authorization
        # header, which a page of another origin cannot set without a CORS
        # grant; no cookie is involved, so there is no request to forge.
        pass

    async def post(self):
        given = self.request.headers.get("Authorization", "")
        if not _token_matches(given[len("token "):] if given.startswith("token ") else "", self.token):
            raise web.HTTPError(403)
        if _Relay.socket is None:
            self.set_status(503)
            return self.finish({"ok": False, "error": "Quillmor Desktop is not connected."})
        body = json.loads(self.request.body or b"{}")
        request_id = uuid.uuid4().hex
        waiter = asyncio.get_running_loop().create_future()
        _Relay.pending[request_id] = waiter
        _Relay.socket.write_message(json.dumps({"type": "quillmor:command", "requestId": request_id,
                                                "method": body.get("method", ""),
                                                "params": body.get("params") or {}}))
        try:
            answer = await asyncio.wait_for(waiter, 120)
        except asyncio.TimeoutError:
            _Relay.pending.pop(request_id, None)
            self.set_status(504)
            return self.finish({"ok": False, "error": "Quillmor Desktop did not answer."})
        self.finish({"ok": answer.get("ok", False), "value": answer.get("value"), "error": answer.get("error")})


class LabRedirect(web.RequestHandler):
    def initialize(self, base_url):
        self.base_url = base_url

    def get(self):
        query = ("?" + self.request.query) if self.request.query else ""
        self.redirect(self.base_url + "tree" + query)


def _add_handlers(app, web_app, base_url):
    token = getattr(app, "token", "") or os.environ.get("JUPYTER_TOKEN", "")
    handlers = [
        (base_url + "quillmor/relay/socket", RelaySocket, {"token": token}),
        (base_url + "quillmor/relay/command", RelayCommand, {"token": token}),
    ]
    if importlib.util.find_spec("jupyterlab") is None:
        handlers.append((base_url + "lab/?", LabRedirect, {"base_url": base_url}))
    web_app.add_handlers(".*$", handlers)


def load_jupyter_server_extension(app):
    """Classic notebook server (and Jupyter Server 1.x)."""
    _add_handlers(app, app.web_app, app.base_url)


def _load_jupyter_server_extension(app):
    """Jupyter Server 2.x."""
    _add_handlers(app, app.web_app, app.base_url)


def _jupyter_server_extension_points():
    return [{"module": "quillmor_server.notebook_extension"}]

"""Drive the Quillmor Desktop map from a notebook: `import quillmor`.

    import quillmor
    quillmor.call("listLayers")
    quillmor.call("flyTo", {"center": [2.35, 48.85], "zoom": 10})

Commands travel through the notebook server to the desktop window."""
import json
import os
import urllib.request

SERVER = os.environ.get("QUILLMOR_NOTEBOOK_SERVER", "http://127.0.0.1:8766")


class QuillmorError(RuntimeError):
    pass


def call(method, params=None, timeout=130):
    """Runs one command of the desktop map and returns its value."""
    request = urllib.request.Request(
        SERVER + "/quillmor/relay/command",
        data=json.dumps({"method": method, "params": params or {}}).encode(),
        headers={"Content-Type": "application/json",
                 "Authorization": "token " + os.environ.get("JUPYTER_TOKEN", "")},
        method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.load(response)
    except urllib.error.HTTPError as error:
        answer = json.load(error)
    if not answer.get("ok"):
        raise QuillmorError(answer.get("error") or "The command failed.")
    return answer.get("value")


def list_layers():
    return call("listLayers")


def fly_to(center, zoom=None):
    return call("flyTo", {"center": list(center), "zoom": zoom})

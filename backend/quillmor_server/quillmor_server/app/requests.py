"""How every processing route reads its JSON request and words its refusals.

A route's request is a JSON object read into a pydantic model (a subclass
of `Body`): each field declares what it may hold, and the first field, in
declared order, that does not answers 400 with the field's sentence from
the model's `refusals`. The models work with pydantic 1 and 2 alike."""
import json
import re
from typing import ClassVar, Dict

from fastapi import Depends, HTTPException, Request
from fastapi.responses import JSONResponse
from pydantic import BaseModel, ValidationError
from starlette.concurrency import run_in_threadpool


class RequestError(ValueError):
    """A request refused before any work starts; its text is shown to the user."""


async def off_loop(work, *args):
    """Runs short blocking steps (reading a request, checking paths, starting a
    job) on a worker thread. Long work goes to worker processes instead (see
    the workers module)."""
    return await run_in_threadpool(work, *args)


# Where a body may hold a surrogate: an escape of one, or its bytes (which
# the JSON reader decodes too).
SURROGATE = re.compile(rb"\\u[dD][89a-fA-F]|\xed[\xa0-\xbf]")


def parse_object(raw: bytes) -> dict:
    """A request body as a JSON object, or RequestError with the sentence the page shows."""
    try:
        body = json.loads(raw)
    except (ValueError, RecursionError) as error:  # RecursionError: nested deeper than the parser goes
        raise RequestError("The request is not JSON.") from error
    if not isinstance(body, dict):
        raise RequestError("The request must be a JSON object.")
    if SURROGATE.search(raw):
        # A pair of surrogates is one character; one alone is no text, which
        # no file name, query or answer can hold.
        try:
            json.dumps(body, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            raise RequestError("The request holds a lone surrogate (\\ud800 to \\udfff), which is not text.") from None
        except RecursionError as error:
            raise RequestError("The request is not JSON.") from error
    return body


async def json_object(request: Request) -> dict:
    return await off_loop(parse_object, await request.body())


async def off_loop_with_body(request: Request, work, *args):
    """Reads the request's JSON object and runs work(*args, body) on a worker
    thread; a body that is not a JSON object is refused with its sentence."""
    try:
        body = await json_object(request)
    except RequestError as error:
        return refused(error)
    return await off_loop(work, *args, body)


class Body(BaseModel):
    """A request, or the part of one that a step of the route reads."""

    # Field name -> the sentence that refuses it; "{value}" is the value given.
    refusals: ClassVar[Dict[str, str]] = {}

    @classmethod
    def read(cls, body: dict):
        """The model of `body`, or RequestError with the first refused field's sentence."""
        try:
            if hasattr(cls, "model_validate"):  # pydantic 2
                return cls.model_validate(body)
            return cls.parse_obj(body)
        except ValidationError as error:
            name = error.errors()[0]["loc"][0]
            raise RequestError(cls.refusals[name].format(value=body.get(name))) from None


class Check:
    """A field type whose values `check` accepts: it answers the value to
    keep or raises ValueError. An Optional field takes null as none without
    calling `check`; a required one refuses it."""

    @classmethod
    def check(cls, value):
        raise NotImplementedError

    @classmethod
    def __get_validators__(cls):  # pydantic 1
        yield cls.check

    @classmethod
    def __get_pydantic_core_schema__(cls, _source, _handler):  # pydantic 2
        from pydantic_core import core_schema

        return core_schema.no_info_plain_validator_function(cls.check)


def refuse_unless(accepted: bool) -> None:
    """How a `check` refuses a value."""
    if not accepted:
        raise ValueError("refused")


class JsonObject(Check):
    """A JSON object, kept as it came."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, dict))
        return value


class Options(Check):
    """A JSON object of options; an empty value ("", 0, false, []) stands for none."""

    @classmethod
    def check(cls, value):
        value = value or {}
        refuse_unless(isinstance(value, dict))
        return value


class Text(Check):
    """A text, without its surrounding blanks; a blank one stands for none."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, str))
        return value.strip() or None


class Name(Check):
    """A text that is not empty."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, str) and value != "")
        return value


class Path(Check):
    """A path as the user gave it (the paths module checks where it leads); an empty value stands for none."""

    @classmethod
    def check(cls, value):
        if not value:
            return None
        refuse_unless(isinstance(value, str))
        return value


class Features(Check):
    """A JSON object with a list of features, kept as it came."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, dict) and isinstance(value.get("features"), list))
        return value


class FeatureCollection(Check):
    """A GeoJSON FeatureCollection, kept as it came."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, dict) and value.get("type") == "FeatureCollection"
                and isinstance(value.get("features"), list))
        return value


def refused(error: Exception | str, status: int = 400) -> JSONResponse:
    return JSONResponse({"detail": str(error)}, status_code=status)


def unavailable(detail: str) -> JSONResponse:
    """The answer of a route whose libraries are missing from this installation."""
    return JSONResponse({"detail": detail}, status_code=503)


def requires(status) -> list:
    """The guard of a route that needs what `status()` checks: when it says
    the route is not available here, the answer is 503 with its message, and
    the route never runs. Used as `dependencies=requires(status)`."""

    def guard() -> None:
        answer = status()
        if not answer["available"]:
            raise HTTPException(status_code=503, detail=answer["message"])

    return [Depends(guard)]

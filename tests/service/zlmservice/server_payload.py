"""Server payloads: the RS256 tokens that the service gives the host's backend, which hands
them to the library as they are, and the identity-provider step's "get_payload_response",
which fetches one from the service instead.

A payload is issued through the control channel (POST /control/serverPayload, see
README.md). Its activation code is registered with the pairing handlers, so that a pairing
the payload starts is accepted by "verify_activation_code".
"""

import secrets
import string

from . import tokens
from .handlers import handles

PAIR_TYPES = ("push", "pushless")
SIGNERS = ("service", "other")
# The first character of a 13-character code names the data center of the pairing.
DATA_CENTER_DIGITS = {"US": "0", "EU": "1", "AUS": "2"}
CODE_ALPHABET = string.ascii_uppercase + string.digits

REQUEST_KEYS = {"pairingStatus", "pairType", "pairingQuestions", "postureAnalysis", "doUnpair",
                "signer", "activationCode", "dataCenter", "idp"}


def fresh_code(data_center=None):
    """12 random characters, or 13 led by the data center's digit when one is named."""
    body = "".join(secrets.choice(CODE_ALPHABET) for _ in range(12))
    return body if data_center is None else DATA_CENTER_DIGITS[data_center] + body


def _check(request):
    if not isinstance(request, dict):
        raise ValueError("a server payload request is a JSON object")
    unknown = set(request) - REQUEST_KEYS
    if unknown:
        raise ValueError("unknown server payload keys: %s" % sorted(unknown))
    status = request.get("pairingStatus")
    if status is not None and (isinstance(status, bool) or not isinstance(status, (int, str))):
        raise ValueError("\"pairingStatus\" is an integer or a text")
    if request.get("pairType", "push") not in PAIR_TYPES:
        raise ValueError("\"pairType\" is one of %s" % list(PAIR_TYPES))
    if request.get("signer", "service") not in SIGNERS:
        raise ValueError("\"signer\" is one of %s" % list(SIGNERS))
    questions = request.get("pairingQuestions")
    if questions is not None and not isinstance(questions, list):
        raise ValueError("\"pairingQuestions\" is a list")
    posture = request.get("postureAnalysis")
    if posture is not None and not isinstance(posture, dict):
        raise ValueError("\"postureAnalysis\" is a JSON object")
    code = request.get("activationCode")
    if code is not None and not isinstance(code, str):
        raise ValueError("\"activationCode\" is a text")
    data_center = request.get("dataCenter")
    if data_center is not None and data_center not in DATA_CENTER_DIGITS:
        raise ValueError("\"dataCenter\" is one of %s" % sorted(DATA_CENTER_DIGITS))
    if not isinstance(request.get("idp", False), bool):
        raise ValueError("\"idp\" is a boolean")


def issue(state, request):
    """Signs a server payload; gives {"serverPayload": token, "activationCode": code}.

    "activationCode": null leaves the claim out (and registers nothing); left out, a fresh
    code is made. With "idp": true the token also becomes the answer of the next
    "get_payload_response".
    """
    _check(request)
    if "activationCode" in request:
        code = request["activationCode"]
    else:
        code = fresh_code(request.get("dataCenter"))
    claims = {}
    if code is not None:
        claims["activationCode"] = code
    for key in ("pairingStatus", "pairingQuestions", "postureAnalysis", "doUnpair"):
        if request.get(key) is not None:
            claims[key] = request[key]
    signer = state.service_key if request.get("signer", "service") == "service" \
        else state.other_key
    token = tokens.sign_jws(claims, signer)
    if code is not None:
        state.add_activation(code, pair_type=request.get("pairType", "push"))
    if request.get("idp"):
        state.set_idp_payload(token)
    return {"serverPayload": token, "activationCode": code}


@handles("get_payload_response")
def get_payload_response(ctx):
    """The identity-provider step: the payload kept for it, or none."""
    answer = {"response_status": 0}
    token = ctx.state.idp_payload()
    if token is not None:
        answer["response_payload_response"] = token
    return answer

"""Signs requests with botocore's own S3 signer at a fixed time.

Reads a JSON list of requests from the file named by the first argument and
prints, for each, the URL botocore builds and the headers it signs with.
"""
import datetime
import json
import sys
import types
from urllib.parse import quote

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

FIXED = datetime.datetime(2026, 12, 15, 8, 30, 0)


class _FixedDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return FIXED


botocore.auth.datetime = types.SimpleNamespace(
    datetime=_FixedDateTime, timedelta=datetime.timedelta)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    out = []
    for c in cases:
        path = "/" + quote(c["bucket"], safe="")
        if c["key"]:
            path += "/" + quote(c["key"], safe="/~")
        pairs = []
        for k, v in c["query"]:
            if k == "uploads" and v == "":
                pairs.append(quote(k, safe="-_.~"))
            else:
                pairs.append(quote(k, safe="-_.~") + "=" + quote(v, safe="-_.~"))
        url = c["endpoint"] + path + ("?" + "&".join(pairs) if pairs else "")
        req = AWSRequest(method=c["method"], url=url, data=c["body"].encode("utf-8"),
                         headers=dict(c["headers"]))
        creds = Credentials(c["access_key"], c["secret"], c["token"] or None)
        S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
        out.append({
            "url": url,
            "authorization": req.headers["Authorization"],
            "amz_date": req.headers["X-Amz-Date"],
            "content_sha256": req.headers["X-Amz-Content-SHA256"],
        })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

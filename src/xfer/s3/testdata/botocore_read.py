"""Reads one object back with botocore's own S3 client.

Arguments: endpoint, access key, secret, bucket, key. Prints the object's
user metadata, length and SHA-256 as JSON.
"""
import hashlib
import json
import sys

import botocore.session
from botocore.config import Config


def main():
    endpoint, access_key, secret, bucket, key = sys.argv[1:6]
    client = botocore.session.get_session().create_client(
        "s3", endpoint_url=endpoint, region_name="custom-signing-region",
        aws_access_key_id=access_key, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    head = client.head_object(Bucket=bucket, Key=key)
    body = client.get_object(Bucket=bucket, Key=key)["Body"].read()
    json.dump({"metadata": head["Metadata"], "length": len(body),
               "sha256": hashlib.sha256(body).hexdigest()}, sys.stdout)


if __name__ == "__main__":
    main()

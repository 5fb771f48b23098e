import os

import requests

API_URL = "https://api.example.com/v1"
API_KEY = os.environ["BILLING_API_KEY"]
api_token = get_token(profile="ci")
password = "correct horse battery staple"
max_tokens = 4096


def fetch(path, session_secret=None):
    headers = {"Authorization": f"Bearer {API_KEY}"}
    # curl -H "Authorization: Bearer sk-proj-AbCdEfGhIjKlMnOpQrSt" would work too
    return requests.get(API_URL + path, headers=headers, timeout=10)

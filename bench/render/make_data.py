#!/usr/bin/env python3
"""Writes the address list's page data (100 rows, 500 volunteers) as JSON to standard output."""
import json
import random
import sys

rng = random.Random(7)
STREETS = ["Centre", "Edmonton", "Memorial", "Bowness", "Crowchild", "O'Connor", "Saint-Denis", "Ross & Lane"]
TYPES = ["St", "Ave", "Dr", "Trail", "Rd"]


def t(day, hour):
    return {"$time": f"2024-04-{day:02d}T{hour:02d}:15:30.{rng.randint(0, 999999):06d}-06:00", "zone": "MDT"}


def row(i):
    assigned = i % 3 == 0
    number = str(100 + 7 * i)
    alpha = "AB"[i % 2] if i % 5 == 0 else None
    street = STREETS[i % len(STREETS)]
    kind = TYPES[i % len(TYPES)]
    base = {
        "AddressID": 5000 + i,
        "Address": f"{number}{alpha or ''} {street} {kind} NE",
        "StreetName": street,
        "StreetType": kind,
        "StreetQuadrant": "NE",
        "HouseNumber": number,
        "HouseAlpha": {"$optional": alpha},
        "Longitude": round(-114.0 - rng.random() / 10, 6),
        "Latitude": round(51.0 + rng.random() / 10, 6),
        "VisitedValidated": i % 4 == 0,
        "CreatedAt": t(1 + i % 28, 9),
        "UpdatedAt": t(1 + i % 28, 17),
        "Assigned": assigned,
    }
    return {"$record": "AddressWithDetails", "fields": {
        "AddressDatabase": {"$record": "AddressDatabase", "embedded": True, "fields": base},
        "UserID": {"$optional": 40 + i % 9 if assigned else None},
        "UserName": f"Vol {i % 9} <Team {i % 3}>" if assigned else "",
        "UserEmail": f"vol{i % 9}@example.test" if assigned else "",
        "AppointmentDate": f"2024-06-{1 + i % 28:02d}" if assigned else "",
        "AppointmentTime": f"{9 + i % 8:02d}:00:00" if assigned else "",
    }}


pagination = {"$record": "PaginationInfo", "fields": {
    "CurrentPage": 5, "TotalPages": 42, "TotalRecords": 4150, "PageSize": 100,
    "HasPrevious": True, "HasNext": True, "StartRecord": 401, "EndRecord": 500,
    "PreviousPage": 4, "NextPage": 6, "FirstPage": 1, "LastPage": 42,
    "PageNumbers": [{"$record": "PageNumber", "fields": {"Number": n, "IsCurrent": n == 5}} for n in range(2, 9)],
}}

data = {
    "Title": "Addresses",
    "IsAuthenticated": True,
    "ShowAdminNav": True,
    "ActiveSection": "address",
    "Addresses": [row(i) for i in range(100)],
    "Users": [{"$record": "UserOption", "fields": {"ID": 40 + k, "Name": f"Vol {k} O'Neil"}} for k in range(500)],
    "UserName": "Ann",
    "Role": "admin",
    "Pagination": pagination,
}
json.dump(data, sys.stdout, indent=1)
sys.stdout.write("\n")

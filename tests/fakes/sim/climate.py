"""The car's climate: what `climate_state` shows, and when it keeps the car awake.

A car with the climate on (the owner preconditioning it from the app, or sitting in it) stays
awake, and so does one whose cabin overheat protection is cooling a cabin parked in the sun;
"Dog" and "Camp" keep the climate on by design. Protection that is only armed ("On", not
cooling) keeps nothing awake."""

CLIMATE = {"is_climate_on": False, "is_preconditioning": False,
           "is_auto_conditioning_on": False, "climate_keeper_mode": "off",
           "cabin_overheat_protection": "On",
           "cabin_overheat_protection_actively_cooling": False,
           "inside_temp": 21.5, "outside_temp": 18.0}


def keeps_awake(climate):
    """True when the climate as it stands keeps the car from falling asleep."""
    return bool(climate.get("is_climate_on") or climate.get("is_preconditioning")
                or climate.get("cabin_overheat_protection_actively_cooling")
                or climate.get("climate_keeper_mode", "off") not in (None, "off"))

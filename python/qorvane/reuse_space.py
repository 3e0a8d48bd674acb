"""The reuse-aware embedding space served at ``/embedding``.

The reuse engine serves a remembered answer when the cosine of two questions'
vectors reaches its threshold (0.92 by default, with a review band of 0.02
below it).  A plain sentence model is a poor judge of that: its score follows
wording, so "When does the library open on Saturdays?" and "... close on
Saturdays?" score 0.96 while a reworded question with the same meaning scores
0.80.  This module builds the vector the server returns so that the engine's
unchanged rule makes the right decision.

A question's vector has three parts, each scaled::

    [ sqrt(W_DENSE) * d | sqrt(W_CONST) | sum over blocks k of sqrt(W[k]) * h_k ]

* ``d`` is the dense sentence vector (unit length) of the question after a
  clean-up (``clean_question``: contractions written out, greetings and
  fillers dropped, typos put right against the model's own vocabulary and
  the lexicon) and with its modifiers emphasized (``emphasize``, below).
  It is the only dense vector of a question: one call of the model.
* The constant slot is the same for every question.
* ``h_k`` is a unit vector for the decisive terms of block k found in the
  question (``decisive_terms``, ``block_terms``; ``family_part`` builds it)
  in FAMILY_SLOTS slots of its own, beside a "nothing found" slot.  The
  weights add up to 1 and every part is unit, so the vector is unit, and for
  two questions with dense cosine D::

      cos = W_DENSE * D + W_CONST + sum over k of W[k] * J_k

  where J_k is the dot product of the two ``h_k``: 1 when the block's terms
  are the same (both empty included).

When every block agrees, ``cos = 1 - W_DENSE * (1 - D)``, and the engine's
0.92 is reached at D = DENSE_MATCH, 0.77, what a reworded question scores
under the sentence model: W_DENSE = 0.08 / (1 - 0.77) = 0.348.  (0.78 serves
2.8 points fewer of the tuning part's should-reuse pairs and blocks no more
traps; 0.75 serves one more trap.)  When block k disagrees, its J_k drops and
the pair loses W[k] * (1 - J_k); anything above 0.08 keeps a pair from being
served whatever its wording, and above 0.10 keeps an otherwise identical
pair out of the review band too:

* polarity (W 0.05) is one slot, + or -: negation on one side only gives
  J = -1 and costs 2 * 0.05 = 0.10.  Negators, the words of NEGATIVE_WORDS
  and negative prefixes count, by parity ("not unsafe" is safe): un-, in-,
  im-, il-, ir-, dis-, non- before a stem, when the lexicon says the two are
  antonyms ("inedible", "irreplaceable") or, for a word the lexicon does not
  know, when the model does not know the word whole but knows the stem
  ("nonbinding"; not "income", "discover", "invest").
* terms (W 0.125): the opposite qualifiers of the lists (minimum/maximum,
  open/close, first/last, ...), amounts, entities and scope, as one set of
  tagged terms whose whole is one key; its unit vector spreads over the
  block with signs drawn from a hash of the key, beside the "nothing found"
  slot of weight NULL_WEIGHT = 0.4.  Two different sets give
  J = (0.16 + e) / 1.16, e being the dot product of two random sign vectors
  (0 within +-0.0625, one standard deviation, for 256 slots), and cost
  0.108 +- 0.007; a set on one side only gives J = 0.4 / sqrt(1.16) and
  costs 0.079, as an added "first" or "for a child" is a trap more often
  than a rewording.  A set treats the other pole of "minimum", a different
  number, another day and an added "maximum" alike: each names a different
  question.  (Four such families used to have a block each; one block
  blocks the same pairs, and the weight it frees goes to the constant, for
  routing, below.)
* antonyms (W 0.08): the lexicon's opposites of adjectives, adverbs and
  verbs (lexicon.py, WordNet: wet/dry, thick/thin, attach/detach,
  full-time/part-time, thicker/thinnest through their lemmas), as signed
  classes: each class's slots signed by the pole, the classes of a question
  weighing one term together, beside a "nothing found" slot of weight 1.
  The other pole of a class (J = 0) costs 2 * 0.08 / 2 = 0.08 on top of
  what the dense model already sees; two different classes (J = 1/2) cost
  0.04, a class on one side only (J = 1 / sqrt 2) 0.023.  The costs of a
  pole swap and of a mere change of word are always 2 to 1 in this form (the
  squared distance of opposite against orthogonal unit vectors), so the
  block is light: it makes "wet" against "dry" fall out, and costs a
  rewording that trades "heated" for "warmed" 0.04.
* order (W 0.10): the signed pair classes of ``order_pairs`` (below), the
  pairs of a question weighing one term together, beside a "nothing found"
  slot of weight 0.5.  With r = (pairs in common with the same sign - pairs
  in common with the other sign) / sqrt(pairs of one * pairs of the other),
  J = (0.25 + r) / 1.25: every pair reversed (r = -1) costs 0.16, r = -1/2
  costs 0.12, r = -1/3 0.107; pairs with nothing in common (r = 0) cost
  0.08 and pairs on one side only 0.055.

W_CONST is what is left: 1 - 0.348 - 0.05 - 0.125 - 0.08 - 0.10 = 0.297.

Routing.  Document chunks go through the same endpoint with the same prefix,
and the engine routes a question to the chunk with the highest cosine,
escalating to the whole document below its floor (0.35 by default) and
taking the top two chunks when the best leads by less than its margin (0.04).
A text that does not read as a question (``is_question``) is embedded as a
passage, its dense vector p scaled by s and the rest of its length on the
question's constant slot::

    [ s * p | t | 0 ]        s * s + t * t = 1

A question scores ``offset + slope * P`` against it, P being the dense
model's cosine of the (cleaned) question and the passage, with
slope = sqrt(W_DENSE) * s and offset = sqrt(W_CONST) * t: the same offset
for every question, so the order of the chunks is the dense model's.  The
slope can be at most sqrt(W_DENSE) = 0.59 (s = 1); s is chosen so that the
engine's default floor maps to itself, offset + slope * 0.35 = 0.35
(``_passage_split``: s = 0.960, t = 0.278, slope 0.566, offset 0.152).  An
engine with the default ReuseConfig then escalates exactly the questions
whose dense score is below 0.35, as with the plain model; its margin 0.04
stands for a dense margin of 0.04 / 0.566 = 0.071, so it takes the top two
chunks a little more often.  The server publishes the map in GET /health
(``routing_map``): with margin_hi = 0.04 * slope = 0.0227 (and the floor
unchanged) every decision is the dense model's.  Passages compared with
each other score s^2 * P + t^2 = 0.923 P + 0.077, so 0.92 is reached at
P = 0.913.  A question never scores above the passage's 0.152 + 0.566 = 0.72
against a passage, so no answer is reused between the two.

The dense vector is the cleaned, emphasized question's, for both uses.
Emphasis moves routing a little: over the 102 labelled routing questions
top-1 is 92.2% with or without it, and one more question is escalated with
it (13.7% against 12.7%); without it the space serves more modifier traps
(fresh-2: 2.8% of traps against 1.4%).  So it stays, and a question costs
one call of the dense model.

Order.  "Should the chain be oiled before it is wiped?" and "... wiped
before it is oiled?" hold the same terms in another order around an
ordering word (before/after, then, from/to, into, than, instead of, X for Y
after "swap" or "replace", X over Y after "prefer").  ``order_pairs`` takes
the run of content terms on each side of the ordering word and signs each
(left term, right term) pair by which comes first; the swapped question has
the same pairs with the other sign.  "from X to Y" pairs X with Y only.  Next
to a preposition a verb is left out of the runs ("swap butter for oil"
pairs butter with oil), next to before/after/then the verbs are the terms.

Modifiers.  "How much is a single ticket for an adult?" and "... a return
ticket ..." differ in the word before the head noun; the sentence model
scores them 0.86, as it scores a rewording.  ``emphasize`` writes each
modifier of a noun phrase EMPHASIS (3) times before the dense model sees the
question, so the model's own judgement of the two modifiers weighs that
much more: a contrast falls away (single / return ticket 0.86 -> 0.66,
learner / main pool 0.81 -> 0.53) while a synonym stays (kids / children's
ticket 0.98 -> 0.96), and a rewording that keeps its noun phrases keeps its
score (a colour print / a colour page 0.86 -> 0.88).  The price: 1.9 points
of the tuning data's rewordings (against 1.1 for EMPHASIS 2, which leaves
single / return in the review band).

This module needs only the standard library; the caller supplies the dense
vectors and, if it has them, the lexicon (lexicon.py) and the model's
vocabulary.
"""

from __future__ import annotations

import hashlib
import math
import re
import unicodedata

# --------------------------------------------------------------------------
# Weights (derivation in the module comment)

ENGINE_THRESHOLD = 0.92
ENGINE_SIM_FLOOR = 0.35   # the engine's routing defaults, for the dense model's scores
ENGINE_MARGIN_HI = 0.04
DENSE_MATCH = 0.77
W_DENSE = round((1.0 - ENGINE_THRESHOLD) / (1.0 - DENSE_MATCH), 6)  # 0.347826
# The blocks of the signature: their weights, and the weight of each one's
# "nothing found" slot against its terms (see family_part).
FAMILY_WEIGHTS = {
    "polarity": 0.05,  # negation, negative prefixes, negative-pole words
    "terms": 0.125,    # opposite qualifiers, amounts, entities, scope: one set
    "antonyms": 0.08,  # the lexicon's opposites: wet/dry, attach/detach, thicker/thinner
    "order": 0.10,     # which of two terms comes first: X before Y, from X to Y, X for Y
}
NULL_WEIGHT = {"terms": 0.4, "antonyms": 1.0, "order": 0.5}
# The families of decisive_terms that make up the "terms" block.
TERM_FAMILIES = ("opposites", "amounts", "entities", "scope")
W_CONST = round(1.0 - W_DENSE - sum(FAMILY_WEIGHTS.values()), 6)
FAMILY_SLOTS = 256  # hashed slots of each block (its own: blocks never share one)
TAIL_DIM = 1 + len(FAMILY_WEIGHTS) * (1 + FAMILY_SLOTS)


def _passage_split() -> tuple[float, float]:
    """(s, t): a passage is s times its dense vector plus t on the constant
    slot, s*s + t*t = 1, so that a question scores
    offset + slope * P against it (P the dense model's cosine) with
    slope = sqrt(W_DENSE) * s and offset = sqrt(W_CONST) * t, and the
    engine's floor maps to itself: offset + slope * F = F.  The larger root
    of  W_CONST * (1 - s^2) = F^2 * (1 - k s)^2,  k = sqrt(W_DENSE)."""
    f, k, c = ENGINE_SIM_FLOOR, math.sqrt(W_DENSE), W_CONST
    a = c + f * f * k * k
    b = -2.0 * f * f * k
    cc = f * f - c
    s = (-b + math.sqrt(b * b - 4.0 * a * cc)) / (2.0 * a)
    return s, math.sqrt(max(0.0, 1.0 - s * s))


PASSAGE_DENSE, PASSAGE_CONST = _passage_split()


def routing_map() -> dict:
    """How question-to-passage scores relate to the dense model's own:
    score = offset + slope * D, D being the dense model's cosine of the
    question (as cleaned) and the passage.  The engine's default floor maps
    to itself; its margin, times the slope, gives the dense model's margin.
    """
    return {"slope": math.sqrt(W_DENSE) * PASSAGE_DENSE, "offset": math.sqrt(W_CONST) * PASSAGE_CONST}


# --------------------------------------------------------------------------
# Words

_CONTRACTIONS = [
    (r"\bcan't\b", "can not"), (r"\bcannot\b", "can not"), (r"\bwon't\b", "will not"),
    (r"\bshan't\b", "shall not"), (r"\b(\w+)n't\b", r"\1 not"),
    (r"\b(what|where|when|who|how|that|it|there|here|which|why)'s\b", r"\1 is"),
    (r"'re\b", " are"), (r"'ll\b", " will"), (r"'ve\b", " have"), (r"'m\b", " am"),
    (r"\b(i|you|we|they|he|she|it)'d\b", r"\1 would"), (r"'s\b", ""),
]
_CONTRACTIONS = [(re.compile(p, re.I), r) for p, r in _CONTRACTIONS]

# Openings and closings that carry no part of the question.
_FILLERS = re.compile(
    r"^\s*(?:(?:hi|hello|hey|good (?:morning|afternoon|evening)|excuse me|sorry(?: to bother you)?|"
    r"please|help|quick question|quick one|just (?:wondering|to check|curious)|"
    r"out of curiosity|thanks?(?: you)?|ok(?:ay)?|so|um+|well|any idea|"
    r"can you tell me|could you (?:please )?tell me|do you know|i was wondering)\b[\s,:;!.-]*)+",
    re.I)
_TAIL_FILLERS = re.compile(
    r"[\s,]*\b(?:please|thanks?(?: you)?|exactly|roughly|really|in case anyone knows)\s*(?=[?.!]*\s*$)", re.I)

_WORD = re.compile(r"[a-z]+|\d+(?:[.:,]\d+)*|[£$€%°]")

NEGATORS = {"not", "no", "never", "without", "none", "nobody", "nothing", "neither", "nor",
            "nowhere", "cannot"}
# Words whose meaning is the negation of another (their parity counts).
NEGATIVE_WORDS = {
    "unsafe", "dangerous", "forbidden", "banned", "prohibited", "illegal", "impossible",
    "unable", "unavailable", "invalid", "incorrect", "inaccessible", "unencrypted",
    "unwelcome", "unprotected", "unlimited", "unpaid", "unlocked", "unlock", "disallowed",
    "disable", "disabled", "non", "refused", "denied", "unnecessary", "uncommon",
    "unhealthy", "unusual", "unlikely", "untrue", "false", "wrong", "insecure", "unsure",
    "unable", "unavailable", "nonrefundable", "noncontagious",
}
_UN_STOP = {"under", "understand", "understood", "undergo", "underground", "underneath",
            "union", "unique", "unit", "united", "units", "unity", "universe", "universal",
            "university", "unless", "until", "unto", "uncle", "undo", "unsend", "unblock",
            "unfreeze", "uninstall", "unzip", "unpack", "unplug", "unmute", "unsubscribe",
            "unfold"}

# Opposite qualifiers: each word names (class, pole).
_OPPOSITE_PAIRS = [
    ("minimum min least lowest smallest fewest", "maximum max most highest largest biggest"),
    ("open opens opened opening reopen", "close closes closed closing shut shuts"),
    ("first earliest", "last latest final"),
    ("before prior beforehand", "after afterwards afterward"),
    ("early earlier", "late later overdue"),
    ("rise rises rising raise raised increase increases increased go_up grow", "fall falls falling drop drops dropped decrease decreases decreased reduce reduced decline go_down shrink"),
    ("high higher", "low lower"),
    ("more", "less fewer"),
    ("hot warm warmer hotter heat", "cold cool cooler colder chilled"),
    ("soft softer", "hard harder"),
    ("on_", "off_"),
    ("in_", "out_"),
    ("up_", "down_"),
    ("upload uploads uploading uploaded", "download downloads downloading downloaded"),
    ("import imports", "export exports"),
    ("enable enabled activate activated", "deactivate deactivated"),
    ("show shows showing", "hide hides hidden hiding"),
    ("add adds added", "remove removes removed delete deleted"),
    ("buy buying bought purchase", "sell selling sold"),
    ("send sends sent sending", "receive receives received receiving"),
    ("push", "pull"),
    ("win wins won", "lose loses lost"),
    ("arrive arrives arrival arrivals incoming inbound", "depart departs departure departures outgoing outbound"),
    ("enter entry entrance", "exit"),
    ("upstairs", "downstairs"),
    ("inside indoor indoors", "outside outdoor outdoors"),
    ("front", "back rear"),
    ("forward forwards", "backward backwards reverse"),
    ("clockwise", "anticlockwise counterclockwise"),
    ("north northern", "south southern"),
    ("east eastern", "west western"),
    ("left", "right"),
    ("above", "below"),
    ("over", "under"),
    ("long longer longest", "short shorter shortest"),
    ("big bigger large larger", "small smaller little tiny"),
    ("fast faster quick quickly", "slow slower slowly"),
    ("cheap cheaper cheapest", "expensive dearer"),
    ("new newer newest", "old older oldest"),
    ("start starts started begin begins beginning", "end ends ended finish finishes finished"),
    ("top", "bottom"),
    ("pass passed", "fail failed"),
    ("accept accepted", "reject rejected decline declined"),
]
OPPOSITES: dict[str, tuple[str, int]] = {}
for _i, (_plus, _minus) in enumerate(_OPPOSITE_PAIRS):
    for _w in _plus.split():
        OPPOSITES.setdefault(_w, ("c%d" % _i, 1))
    for _w in _minus.split():
        OPPOSITES.setdefault(_w, ("c%d" % _i, -1))


def _opposite(w: str):
    """(class, pole) of an opposite qualifier, its comparative and superlative
    included ("fastest", "bigger", "earliest"), or None."""
    hit = OPPOSITES.get(w)
    if hit is not None or len(w) < 5:
        return hit
    for suf in ("est", "er"):
        if w.endswith(suf):
            base = w[: -len(suf)]
            for cand in (base, base + "e", base[:-1] + "y" if base.endswith("i") else "",
                         base[:-1] if len(base) > 2 and base[-1] == base[-2] else ""):
                # "closer", "closest": nearer, not more shut
                if cand and cand in OPPOSITES and not cand.endswith("_") and cand != "close":
                    return OPPOSITES[cand]
    return None


# Verbs whose particle (on/off, in/out, up/down) decides the meaning.
_PARTICLE_VERBS = {"turn", "turns", "turned", "switch", "switches", "switched", "log", "logs",
                   "check", "checks", "zoom", "speed", "slow", "scroll", "plug", "power"}

# Decisive nouns: a word and its canonical form.  Any two different sets of
# these make two questions different questions.
_ENTITY_GROUPS = """
monday mondays=monday|tuesday tuesdays=tuesday|wednesday wednesdays=wednesday|thursday thursdays=thursday
friday fridays=friday|saturday saturdays=saturday|sunday sundays=sunday|weekday weekdays=weekday
weekend weekends=weekend|holiday holidays=holiday
january|february|march|april|june|july|august|september|october|november|december
spring|summer|autumn|winter|morning mornings=morning|afternoon afternoons=afternoon|evening evenings=evening
night nights tonight=night|midnight|noon midday=noon
adult adults grownup grownups=adult|child children kid kids=child|baby babies infant infants=baby
toddler toddlers=toddler|teen teens teenager teenagers=teen|senior seniors pensioner pensioners elderly=senior
student students=student|member members=member|resident residents=resident|visitor visitors=visitor
business businesses company companies=business|parent parents=parent|carer carers=carer
mother mum mom=mother|father dad=father|son sons=son|daughter daughters=daughter
grandmother grandma granny=grandmother|grandfather grandpa=grandfather|grandson|granddaughter
wife|husband|employer|employee employees=employee|landlord|tenant|driver drivers=driver
passenger passengers=passenger|patient|doctor|nurse|customer customers=customer|staff
man men=man|woman women=woman|boy boys=boy|girl girls=girl|citizen citizens=citizen
dog dogs puppy=dog|cat cats kitten=cat|horse horses=horse|rabbit rabbits=rabbit|bird birds=bird
fish|chicken|turkey|beef|pork|lamb|egg eggs=egg|rice|pasta spaghetti=pasta|bread|milk|butter|oil
flour|sugar|salt|cheese|wine|beer|coffee|tea
book books=book|film films movie movies dvd dvds=film|disc discs disk disks cd cds=disc|music
magazine magazines=magazine|newspaper newspapers=newspaper|game games=game
car cars=car|bicycle bicycles bike bikes=bicycle|bus buses=bus|train trains=train|tram trams=tram
ferry ferries boat boats=ferry|plane planes=plane|taxi taxis=taxi|motorbike motorbikes=motorbike
chain chains=chain|brake brakes=brake|tyre tyres tire tires=tyre|tube tubes=tube|wheel wheels=wheel
frame|pedal pedals=pedal|saddle|rim rims=rim|pad pads=pad|cable cables=cable|derailleur
reflector reflectors=reflector|light lights lamp lamps=light|bell
credit|debit|savings saving=savings|current|joint|pension|mortgage|card cards=card
celsius|fahrenheit|kelvin|metric|imperial|french=france|german=germany|spanish=spain|italian=italy
japanese=japan|chinese=china|british=britain|american=america|swiss=switzerland|portuguese=portugal
pound pounds=gbp|euro euros=eur|dollar dollars=usd|yen|franc francs=franc|krona kronor krone=krona
colour color colours colors=colour|black|white|red|green|blue|yellow|grey gray=grey
windows|mac macos=mac|linux|android|iphone ios=iphone|chrome|firefox|safari|edge
word|excel|pdf|powerpoint|python|java|mysql|postgresql postgres=postgresql
flu influenza=flu|measles|covid|cold|fever|ibuprofen|aspirin|paracetamol|antibiotic antibiotics=antibiotic
vaccine vaccines vaccination=vaccine|tablet tablets pill pills=tablet|syrup
slug slugs=slug|aphid aphids greenfly=aphid|weed weeds=weed|seed seeds=seed|pond|shed|gate|compost
plot plots=plot|hose hoses=hose|tap taps=tap|fridge refrigerator=fridge|freezer|oven
kettle|microwave|phone phones mobile=phone|laptop laptops computer=laptop|printer|server|client
email emails mail=email|photo photos picture pictures=photo|password passwords=password
file files=file|folder folders=folder|wifi wireless=wifi
"""
ENTITIES: dict[str, str] = {}
for _line in _ENTITY_GROUPS.split("\n"):
    for _group in _line.split("|"):
        _group = _group.strip()
        if not _group:
            continue
        _words, _, _canon = _group.partition("=")
        _words = _words.split()
        _canon = _canon or _words[0]
        for _w in _words:
            ENTITIES.setdefault(_w, _canon)

_COUNTRIES = """afghanistan albania algeria argentina armenia australia austria belgium bolivia brazil
bulgaria canada chile china colombia croatia cuba cyprus czechia denmark ecuador egypt england estonia
ethiopia finland france germany ghana greece hungary iceland india indonesia iran iraq ireland israel italy
jamaica japan jordan kenya korea latvia lebanon lithuania luxembourg malaysia malta mexico morocco nepal
netherlands holland nigeria norway pakistan peru philippines poland portugal romania russia scotland
serbia singapore slovakia slovenia spain sweden switzerland syria taiwan thailand tunisia turkey ukraine
uruguay venezuela vietnam wales zambia zimbabwe america usa uk britain europe asia africa
london paris berlin madrid rome lisbon dublin amsterdam brussels vienna prague warsaw budapest athens
oslo stockholm copenhagen helsinki moscow tokyo beijing delhi sydney lima santiago seville barcelona
milan munich leeds manchester edinburgh glasgow dover calais york boston chicago toronto""".split()
for _w in _COUNTRIES:
    ENTITIES.setdefault(_w, _w)

_NUMBER_WORDS = {
    "zero": 0, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8,
    "nine": 9, "ten": 10, "eleven": 11, "twelve": 12, "thirteen": 13, "fourteen": 14,
    "fifteen": 15, "sixteen": 16, "seventeen": 17, "eighteen": 18, "nineteen": 19,
    "twenty": 20, "thirty": 30, "forty": 40, "fifty": 50, "sixty": 60, "seventy": 70,
    "eighty": 80, "ninety": 90, "hundred": 100, "thousand": 1000, "million": 1000000,
    "half": 0.5, "dozen": 12, "twice": 2, "double": 2, "triple": 3, "quarter": 0.25,
}
_UNITS = {
    "£": "gbp", "$": "usd", "€": "eur", "%": "percent", "percent": "percent", "°": "degree",
    "cent": "cent", "cents": "cent", "p": "pence", "pence": "pence",
    "bar": "bar", "psi": "psi", "kg": "kg", "kilo": "kg", "kilos": "kg", "kilogram": "kg",
    "kilograms": "kg", "g": "g", "gram": "g", "grams": "g", "mg": "mg", "ml": "ml", "l": "l",
    "litre": "l", "litres": "l", "liter": "l", "liters": "l", "km": "km", "kilometre": "km",
    "kilometres": "km", "kilometer": "km", "kilometers": "km", "mile": "mile", "miles": "mile",
    "m": "m", "metre": "m", "metres": "m", "meter": "m", "meters": "m", "cm": "cm",
    "centimetre": "cm", "centimetres": "cm", "mm": "mm", "millimetre": "mm", "millimetres": "mm",
    "second": "second", "seconds": "second", "minute": "minute", "minutes": "minute",
    "min": "minute", "mins": "minute", "hour": "hour", "hours": "hour", "hourly": "hour",
    "hr": "hour", "hrs": "hour", "day": "day", "days": "day", "daily": "day", "week": "week",
    "weeks": "week", "weekly": "week", "fortnight": "fortnight", "month": "month",
    "months": "month", "monthly": "month", "year": "year", "years": "year", "yearly": "year",
    "annual": "year", "annually": "year", "degree": "degree", "degrees": "degree",
    "gb": "gb", "tb": "tb", "mb": "mb", "kb": "kb", "ghz": "ghz", "mph": "mph", "kmh": "kmh",
}
_TIME_WORDS = {"year", "years", "month", "months", "week", "weeks", "day", "days", "season",
               "time", "term", "semester", "summer", "winter", "spring", "autumn", "weekend",
               "night", "morning", "evening", "quarter"}
_SCOPE_WORDS = {
    "all": "all", "every": "all", "everyone": "all", "everybody": "all", "everything": "all",
    "everywhere": "all", "anywhere": "all", "whole": "all", "entire": "all", "total": "all",
    "both": "all", "each": "each", "some": "some", "only": "only", "just": "only",
    "own": "own", "close": "close", "international": "international", "domestic": "domestic", "local": "local",
    "foreign": "foreign", "abroad": "foreign", "pending": "pending", "public": "public",
    "private": "private", "electric": "electric", "certain": "some",
}
_STOP = {"a", "an", "the", "my", "your", "our", "their", "his", "her", "its", "this", "that",
         "these", "those", "some", "any", "i", "me", "you", "we", "it", "is", "are", "be", "do",
         "does", "did", "can", "could", "should", "would", "will", "shall", "may", "must", "of",
         "and", "or", "in", "on", "at", "by", "with", "one", "own", "there", "what", "how",
         "when", "where", "which", "who", "why", "get", "go", "to", "from", "for", "then",
         "someone", "else", "other", "another", "am", "was", "were", "been", "have", "has",
         "had", "much", "many", "if", "so", "as", "up", "out", "off", "just"}
_QUESTION_WORDS = {"what", "when", "where", "who", "whom", "whose", "why", "how", "which", "can",
                   "could", "do", "does", "did", "is", "are", "was", "were", "will", "would",
                   "should", "shall", "may", "might", "must", "have", "has", "had", "am"}

# Longest text embedded as a question; longer texts are passages.
QUESTION_MAX_WORDS = 48


def _fold(text: str) -> str:
    text = unicodedata.normalize("NFKC", text)
    text = text.replace("\u2019", "'").replace("\u2018", "'").replace("\u2013", "-").replace("\u2014", "-")
    return text


def expand(text: str) -> str:
    """Contractions written out, hyphenated words split, lower case."""
    text = _fold(text)
    for pat, rep in _CONTRACTIONS:
        text = pat.sub(rep, text)
    text = re.sub(r"(?<=[a-zA-Z])-(?=[a-zA-Z])", " ", text)
    return text.lower()


def words(text: str) -> list[str]:
    text = re.sub(r"(\d)([a-z])", r"\1 \2", expand(text))
    return _WORD.findall(text)


def is_question(text: str) -> bool:
    """A short text that asks something, as opposed to a document passage.

    A question ends with a question mark or starts with a question word, has
    at most QUESTION_MAX_WORDS words and is not several sentences.  Titles,
    statements and paragraphs are passages.
    """
    t = _fold(text).strip()
    if not t:
        return True
    ws = t.split()
    if len(ws) > QUESTION_MAX_WORDS or t.startswith("#"):
        return False
    if t.rstrip("\"')]\u00bb ").endswith("?"):
        return True
    if len(re.findall(r"[.!:;](?:\s|$)", t)) >= 2:
        return False
    first = re.sub(r"[^a-z]", "", ws[0].lower())
    return first in _QUESTION_WORDS


# --------------------------------------------------------------------------
# Decisive terms


def _number(tok: str):
    if tok[0].isdigit():
        if ":" in tok:
            h, _, m = tok.partition(":")
            return "%d:%02d" % (int(h), int(m or 0)) if h.isdigit() and m.isdigit() else tok
        t = tok.replace(",", "") if re.fullmatch(r"\d{1,3}(,\d{3})+", tok) else tok.replace(",", ".")
        try:
            v = float(t)
        except ValueError:
            return tok
        return ("%g" % v) if v == int(v) and "." not in t else t.rstrip("0").rstrip(".") if "." in t else t
    return None


def decisive_terms(text: str, lex=None, vocab=None) -> dict[str, frozenset]:
    """The decisive terms of a question, by family: polarity, the four
    families of the "terms" block (TERM_FAMILIES), antonyms and order.

    ``lex``: a lexicon.Lexicon (opposites and negative prefixes of English
    words), ``vocab``: the whole words the dense model knows; either may be
    None (see ``negative_stem`` and ``_antonym``).
    """
    ws = words(text)
    fam = {k: set() for k in ("polarity",) + TERM_FAMILIES + ("antonyms", "order")}
    neg = 0
    pending_num = None
    i = 0
    n = len(ws)
    while i < n:
        w = ws[i]
        prev = ws[i - 1] if i else ""
        nxt = ws[i + 1] if i + 1 < n else ""
        # numbers and number words ("twenty five" is 25; "one" only before a unit)
        num = _number(w)
        if num is None and w in _NUMBER_WORDS:
            v = _NUMBER_WORDS[w]
            if w in ("hundred", "thousand", "million") and pending_num is not None:
                fam["amounts"].discard(pending_num)
                v = float(pending_num) * v
            elif 20 <= v <= 90 and nxt in _NUMBER_WORDS and 1 <= _NUMBER_WORDS[nxt] <= 9:
                v += _NUMBER_WORDS[nxt]
                i += 1
            num = "%g" % v
        elif num is None and w == "one" and (nxt in _UNITS or nxt in _ENTITY_UNIT_NOUNS):
            num = "1"
        if num is not None:
            fam["amounts"].add(num)
            pending_num = num
            i += 1
            continue
        pending_num = None
        # units and periods
        # ("how many minutes" asks what "how long" asks: no amount; "which
        # day" asks for a day, not for an age)
        if w in _UNITS and (w not in ("m", "g", "l", "p", "min", "second") or _number(prev) is not None
                            or prev in _NUMBER_WORDS) and prev not in ("many", "much"):
            fam["amounts"].add(_UNITS[w])
        # negation parity
        stem = negative_stem(w, lex, vocab)
        if w in NEGATORS or w in NEGATIVE_WORDS or stem is not None:
            if w == "no" and nxt in ("longer", "more"):
                pass
            else:
                neg += 1
        # the lexicon's opposites ("full-time" / "part-time" first, as one
        # word), but not of a noun ("the flat?", "the fine for ..."; "the
        # fastest?" is no noun)
        noun = (prev in _DETERMINERS or prev in _NOUN_BEFORE) and not w.endswith(("est", "er")) and (
            not nxt.isalpha() or nxt in _STOP or nxt in _QUESTION_WORDS)
        if lex is not None and not noun:
            hit = _antonym(lex, w + "-" + nxt) if nxt.isalpha() and _antonym(lex, w, True) else None
            if hit is not None:
                fam["antonyms"].add("%s%+d" % hit)
                i += 2
                continue
            hit = _antonym(lex, stem or w)
            if hit is not None:
                fam["antonyms"].add("%s%+d" % hit)
        # time deixis: this year / last year / next week belong to scope
        if w in ("this", "last", "next", "previous", "current", "coming", "past") and nxt in _TIME_WORDS:
            fam["scope"].add("%s_%s" % ({"previous": "last", "past": "last", "current": "this",
                                          "coming": "next"}.get(w, w), _UNITS.get(nxt, nxt)))
            i += 2
            continue
        # particles after verbs: turn on / turn off, log in / log out, zoom in / out
        if w in ("on", "off", "in", "out", "up", "down") and prev in _PARTICLE_VERBS:
            cls, pole = OPPOSITES[w + "_"]
            fam["opposites"].add("%s%+d" % (cls, pole))
        elif _opposite(w):
            cls, pole = _opposite(w)
            if prev == "how" or prev == "as":
                pass  # "how long", "how late", "how cold": asks for a degree, names no pole
            elif w == "last" and (not nxt or nxt in ("for", "longer", "long")) and prev not in ("the", "at"):
                pass  # the verb: "how long does a session last"
            elif w == "after" and prev in ("look", "looking", "looks", "looked"):
                pass  # "look after": take care of
            elif w in ("over", "under") and not (_number(nxt) or nxt in _NUMBER_WORDS or nxt in _UNITS):
                pass  # "over winter", "under the bridge": not an amount
            elif w in ("back", "right", "left", "close", "light", "fall") and prev in ("come", "comes", "get", "all"):
                pass
            else:
                fam["opposites"].add("%s%+d" % (cls, pole))
        if w in _SCOPE_WORDS and not (w == "close" and nxt not in ("relative", "relatives", "family", "friends", "friend")):
            fam["scope"].add(_SCOPE_WORDS[w])
        if w == "half" and nxt in ENTITIES:
            fam["scope"].add("half")
        if w in ENTITIES and not (w in _VERB_LIKE and prev in _BEFORE_VERB):
            fam["entities"].add(ENTITIES[w])
        i += 1
    # a verb's opposite counts only in a question without an adjective's or
    # an adverb's ("do you hire full-time staff": full-time, not hire), so
    # that one swap is not diluted by a class both sides share
    if any(not t.startswith("v") for t in fam["antonyms"]):
        fam["antonyms"] = {t for t in fam["antonyms"] if not t.startswith("v")}
    fam["order"] = order_pairs(text)
    if neg % 2:
        fam["polarity"].add("neg")
    return {k: frozenset(v) for k, v in fam.items()}


# Negative prefixes, and the letters their stem may start with ("im" before
# b, m, p; "il" before l; "ir" before r; "in" before the rest).
_NEG_PREFIXES = (("non", ""), ("dis", ""), ("un", ""), ("im", "bmp"), ("il", "l"), ("ir", "r"),
                 ("in", "acdefghijknoqstuvwxyz"))


def negative_stem(w: str, lex=None, vocab=None) -> str | None:
    """The word that ``w`` negates by its prefix ("inedible": "edible",
    "irreplaceable": "replaceable", "nonbinding": "binding"), or None.

    With a lexicon that knows ``w``, only its say counts: the two are
    antonyms in some sense ("unlock"/"lock"), else ``w`` is a word of its own
    ("discover", "invest", "display").  Otherwise ``w`` must be unknown to
    the dense model as a whole word (so "income", "indoor" stay themselves)
    and the stem known to the model or the lexicon.  Without either list,
    un- and non- words of some length are taken as negations.
    """
    if len(w) < 6 or w in _UN_STOP or w.startswith("under"):
        return None
    for pre, first in _NEG_PREFIXES:
        if not w.startswith(pre):
            continue
        stem = w[len(pre):].lstrip("-")
        if len(stem) < 4 or first and stem[0] not in first:
            continue
        if lex is not None and lex.knows(w):
            if lex.antonymous(w, stem):
                return stem
            continue
        if vocab is not None and w in vocab:
            continue
        if vocab is not None and stem in vocab or lex is not None and lex.knows(stem):
            return stem
        if vocab is None and lex is None and pre in ("un", "non"):
            return stem
    return None


# Words the lexicon is not asked about: the lists above decide them, or they
# are verbs too light to name a pole ("go", "need", "have").
_LEXICON_SKIP = {"go", "goes", "going", "gone", "went", "come", "comes", "came", "coming", "get", "gets",
                 "got", "getting", "need", "needs", "needed", "have", "has", "had", "having", "make",
                 "makes", "made", "take", "takes", "took", "taken", "give", "gives", "gave", "given",
                 "keep", "keeps", "kept", "let", "lets", "put", "puts", "want", "wants", "like", "likes",
                 "know", "knows", "see", "sees", "look", "looks", "find", "finds", "found", "use", "uses",
                 "used", "tell", "say", "said", "ask", "asked", "allowed", "allow", "allows", "able",
                 "same", "different", "possible", "good", "well", "best", "better", "there", "here"}


# Words after which a word that ends the phrase is a noun ("the flat?", "a
# month in advance", "the fine for ...").
_NOUN_BEFORE = {"a", "an", "in", "on", "at", "of", "for", "by", "with", "from", "to", "per"}


def _antonym(lex, w: str, free_only: bool = False):
    """(class, pole) of ``w`` in the lexicon, unless another family or the
    skip list decides the word; with ``free_only``, just whether they don't."""
    if (w in _LEXICON_SKIP or w in OPPOSITES or _opposite(w) or w in ENTITIES or w in NEGATORS
            or w in _STOP or w in _QUESTION_WORDS or w in _UNITS or w in _NUMBER_WORDS or w in _SCOPE_WORDS
            or w in _TIME_WORDS or len(w) < 3):
        return None
    return True if free_only else lex.opposite(w)


# Nouns that are verbs too ("to book a room", "how do I oil the chain"), and
# the words after which they are verbs.
_VERB_LIKE = {"book", "oil", "water", "light", "tap", "file", "email", "mail", "phone", "pad", "cable",
              "card", "chain", "brake", "tube", "frame", "compost", "salt", "fish", "train", "plot",
              "seed", "weed", "shed", "gate", "lock", "heat", "tablet", "ferry", "bus", "photo", "cold",
              "wheel"}
_BEFORE_VERB = {"to", "i", "you", "we", "they", "can", "could", "should", "would", "will", "must",
                "please", "not", "do", "does", "did", "and", "or", "may", "might", "shall"}

_DETERMINERS = {"a", "an", "the", "my", "your", "his", "her", "its", "our", "their", "this", "that"}

_ENTITY_UNIT_NOUNS = {"page", "pages", "book", "books", "ticket", "tickets", "person", "people",
                      "adult", "child", "item", "items", "email", "egg", "tablet", "pass", "turn"}


def _stem(w: str) -> str:
    """A rough common form: "oiled", "oiling", "oils" and "oil" all give "oil"."""
    w = ENTITIES.get(w, w)
    for suf in ("ing", "ed", "es", "s"):
        if w.endswith(suf) and len(w) - len(suf) >= 3:
            w = w[: -len(suf)]
            break
    return w[:-1] if w.endswith("e") and len(w) > 3 else w


# --------------------------------------------------------------------------
# Order: which of two terms comes first
#
# "Should the chain be oiled before it is wiped?" and "... wiped before it
# is oiled?" hold the same terms; only their order around "before" differs.
# An ordering word joins the run of content words just before it (its left
# terms) to the run just after it (its right terms).  Each left term l and
# right term r give a pair class, the two stems sorted, signed by which of
# the two comes first: the same question with the terms the other way round
# has every class of that ordering word with the other sign.

# +1: the left terms come first (X before Y, X then Y, X to Y, X than Y);
# -1: the right terms do (X after Y, X from Y).
_ORDER_WORDS = {"before": 1, "then": 1, "to": 1, "into": 1, "onto": 1, "towards": 1, "toward": 1,
                "than": 1, "instead": 1, "versus": 1, "vs": 1, "for": 1, "with": 1, "over": 1,
                "after": -1, "from": -1}
# Verbs that give "for" and "with" an order (swap X for Y, replace X with Y),
# "to" one (convert X to Y, pass X to Y) and "over" one (prefer X over Y),
# wherever they stand in the clause before it; their object then joins the
# left-hand terms ("swap the butter in this cake for oil").
_EXCHANGE_VERBS = {"swap", "exchange", "trade", "substitute", "replace", "switch"}
_TURN_VERBS = _EXCHANGE_VERBS | {"convert", "change", "turn", "translate", "move", "transfer", "send",
                                 "sent", "pass", "lend", "give", "copy", "forward", "upgrade", "downgrade"}
_PREFER_VERBS = {"prefer", "choose", "chose", "pick", "favour", "favor", "rank"}
_CLAUSE_WORDS = {"but", "if", "because", "unless", "although", "whereas", "while", "when", "or", "so"}
_TOKEN = re.compile(r"[^\W\d_]+|\d+(?:[.:,]\d+)*|[£$€%°]|[,;:!?()]|\.(?=\s|$)")


def tokens(text: str) -> list[str]:
    """Words, numbers and the marks that end a clause, of an expanded text."""
    return _TOKEN.findall(re.sub(r"(\d)([a-z])", r"\1 \2", expand(text)))


def _clause_end(t: str) -> bool:
    return not t[0].isalnum() and t not in "£$€%°" or t in _CLAUSE_WORDS


def _term(t: str) -> str | None:
    """The common form of a content word or number, None for anything else."""
    if t[0].isdigit():
        return _number(t)
    if (not t.isalpha() or t in _STOP or t in _QUESTION_WORDS or t in NEGATORS or t in _ORDER_WORDS
            or t in _LIGHT_VERBS):
        return None
    if t in _NUMBER_WORDS:
        return "%g" % _NUMBER_WORDS[t]
    return _stem(t)


def _route_end(toks: list[str], i: int) -> bool:
    """Whether a "to" follows the "from" at toks[i] in the same clause."""
    for t in toks[i + 1:]:
        if _clause_end(t):
            return False
        if t in _TO_WORDS:
            return True
    return False


_SUBJECTS = {"i", "you", "we", "they", "he", "she", "it"}
_LIGHT_VERBS = {"goes", "going", "gone", "went", "gets", "getting", "got", "makes", "making", "made",
                "doing", "done", "having", "being", "put", "puts", "take", "takes", "taking", "took"}
# Ordering words between events ("X before Y"): their verbs are the terms.
# The others are prepositions between things: a verb next to them ("swap
# butter for oil", "pass the virus to her baby") is left out.
_EVENT_ORDER = {"before", "after", "then"}


def _run(toks: list[str], i: int, step: int, verbs: bool = True) -> list[str]:
    """The run of content terms next to toks[i] on one side.

    Words that are not content are skipped until the first term; after it,
    determiners are passed over and anything else ends the run.  A clause
    mark or another ordering word ends it at once.  Without ``verbs``, a term
    just after a subject pronoun or just before a determiner ("I swap",
    "pass the") is taken for a verb and left out.
    """
    out, j = [], i + step
    while 0 <= j < len(toks):
        t = toks[j]
        if _clause_end(t) or t in _ORDER_WORDS:
            break
        term = _term(t)
        if term is not None:
            verb = not verbs and ((j > 0 and toks[j - 1] in _SUBJECTS)
                                  or (j + 1 < len(toks) and toks[j + 1] in _DETERMINERS | {"a", "an"}))
            if not verb:
                out.append(term)
        elif out and t not in _DETERMINERS and t not in ("a", "an"):
            break
        j += step
    return out


def _licence(toks: list[str], i: int, clause: list[tuple[str, int]]):
    """Whether toks[i] orders its two sides here, and the token index of the
    verb that makes it do so ("swap ... for", "convert ... to"; -1 for none).
    ``clause``: (stem, index) of the tokens of the clause before it."""
    t = toks[i]
    nxt = toks[i + 1] if i + 1 < len(toks) else ""
    stems = [c for c, _ in clause]

    def verb(group):
        return max((j for c, j in clause if c in group), default=-1)

    if t in ("for", "with"):
        j = verb(_EXCHANGE_STEMS)
        return j >= 0, j
    if t == "over":
        j = verb(_PREFER_STEMS)
        return j >= 0, j
    if t in ("to", "from"):
        # not the "to" of a verb ("I need to renew") nor the "from" of a
        # distance ("how far is the moon from Earth"): a route, a thing given
        # or taken, a conversion
        if "from" in stems or t == "from" and _route_end(toks, i):
            return True, -1  # a route: its start and its end are the terms
        j = verb(_TURN_STEMS)
        return (nxt in _DETERMINERS or nxt in ("a", "an") or _number(nxt) is not None or j >= 0), j
    if t == "after" and stems and stems[-1] == "look":
        return False, -1  # "look after": take care of
    return True, -1


_EXCHANGE_STEMS = {_stem(w) for w in _EXCHANGE_VERBS}
_TURN_STEMS = {_stem(w) for w in _TURN_VERBS}
_PREFER_STEMS = {_stem(w) for w in _PREFER_VERBS}
_TO_WORDS = ("to", "into", "onto", "towards", "toward")


def order_pairs(text: str) -> frozenset:
    """The signed pair classes of the ordering words of a question.

    A class is written "x>y+1" (x and y sorted) when x comes first and
    "x>y-1" when y does.  "from X to Y" gives the pairs of X and Y only (not
    those of the words before "from"); after "swap X ..." or "convert X ...",
    X is on the left-hand side of "for" or "to" however far it stands.
    """
    toks = tokens(text)
    out = set()
    clause: list[tuple[str, int]] = []
    for i, t in enumerate(toks):
        if _clause_end(t):
            clause = []
            continue
        ok, vj = _licence(toks, i, clause) if t in _ORDER_WORDS else (False, -1)
        if ok:
            verbs = t in _EVENT_ORDER
            left = _run(toks, i, -1, verbs)
            right = _run(toks, i, 1, verbs)
            if vj >= 0:
                left = _run(toks, vj, 1, verbs) + [x for x in left]
            sign = _ORDER_WORDS[t]
            if t == "from" and _route_end(toks, i):
                left = []  # the route's start pairs with its end, at "to"
            both = set(left) & set(right)
            for a_ in set(left):
                for b_ in set(right):
                    if a_ in both or b_ in both:
                        continue
                    first = a_ if sign > 0 else b_
                    x, y = sorted((a_, b_))
                    out.add("%s>%s%+d" % (x, y, 1 if first == x else -1))
        term = _term(t) if t.isalnum() else None
        clause.append((term or t, i))
    return frozenset(out)


# --------------------------------------------------------------------------
# Modifiers: "single ticket" or "return ticket" (see the module comment)
#
# The question goes to the dense model with each modifier of its noun
# phrases written EMPHASIS times, so that the model's own judgement of the
# modifier weighs more: synonyms stay close, contrasts fall away.

EMPHASIS = 3
# Words after which a run of content words is a noun phrase.
_NP_START = {"a", "an", "the", "my", "your", "his", "her", "its", "our", "their", "this", "that",
             "these", "those", "each", "every", "per", "any", "do", "does", "did", "is", "are", "was",
             "were", "for", "of", "with", "on", "in", "at", "to", "from", "about", "by"}
_MODALS = {"do", "does", "did", "can", "could", "will", "would", "should", "shall", "may", "might", "must"}
_NOT_MODIFIER = {"before", "after", "then", "than", "over", "under", "until", "during", "if", "because",
                 "each", "every", "more", "most", "less", "least", "long", "far", "often", "much",
                 "many", "there", "here", "too", "very", "also", "please", "so", "about", "against",
                 "across", "along", "among", "around", "behind", "below", "beneath", "beside",
                 "between", "beyond", "except", "near", "past", "since", "through", "toward",
                 "towards", "upon", "within", "without", "via", "like", "into", "onto", "back",
                 "away", "again", "ago", "still", "yet", "ever", "never", "always", "only", "just"}


def modifiers(text: str) -> list[tuple[int, int]]:
    """Character spans, in ``text`` (expanded, lower case), of the modifiers of its noun phrases.

    A noun phrase is a run of two or more content words after a determiner,
    a preposition or a form of "be" or "do"; all of its words but the last
    (the head) are modifiers.  After "does the" or "can a" the run's last
    word is the verb ("does the library open"), so it is left out first.
    Words with a family of their own (numbers, opposites, negations, units,
    scope) are not modifiers: their family decides.
    """
    toks = [(m.group(0), m.start(), m.end()) for m in _TOKEN.finditer(text)]
    words_ = [t for t, _, _ in toks]
    out = []
    i, n = 0, len(toks)
    while i < n:
        w = words_[i]
        if w in _NP_START or _number(w) is not None:
            j = i + 1
            run = []
            while j < n and words_[j].isalpha() and words_[j] not in _STOP and words_[j] not in _QUESTION_WORDS \
                    and words_[j] not in _NOT_MODIFIER and words_[j] not in NEGATORS:
                run.append(j)
                j += 1
            if run and (i > 0 and words_[i - 1] in _MODALS and w in _DETERMINERS | {"a", "an"}
                        or len(words_[run[-1]]) > 4 and words_[run[-1]].endswith("ed")):
                run.pop()  # a verb: "does the library open", "are adult lessons held"
            for k in run[:-1]:
                m = words_[k]
                if (m in OPPOSITES or m in NEGATIVE_WORDS or m in _NUMBER_WORDS or m in _UNITS
                        or m in _SCOPE_WORDS):
                    continue
                out.append((toks[k][1], toks[k][2]))
            i = max(j, i + 1)
        else:
            i += 1
    return out


def emphasize(text: str, times: int = EMPHASIS) -> str:
    """``text`` (a cleaned question) with each modifier written ``times`` times."""
    spans = modifiers(text)
    if not spans or times <= 1:
        return text
    parts, last = [], 0
    for a, b in spans:
        parts.append(text[last:b])
        parts.append((" " + text[a:b]) * (times - 1))
        last = b
    parts.append(text[last:])
    return "".join(parts)


# --------------------------------------------------------------------------
# Clean-up before the dense model


# Words the lists above know are words, whatever the model's vocabulary says.
_KNOWN = (set(ENTITIES) | set(OPPOSITES) | set(_UNITS) | NEGATIVE_WORDS | set(_SCOPE_WORDS)
          | set(_NUMBER_WORDS))


class Speller:
    """Puts a misspelt word right when one edit turns it into a known word.

    ``vocab`` maps whole words to ranks (lower is more common; the WordPiece
    vocabulary of the sentence model is roughly in that order).  Words of
    three letters are only put right by swapping two neighbours.  A word the
    lexicon (``lex``) knows as an adjective, verb or adverb is no slip
    ("blight", "undrinkable").
    """

    LETTERS = "abcdefghijklmnopqrstuvwxyz"

    def __init__(self, vocab: dict[str, int], lex=None):
        self.vocab = {w: r for w, r in vocab.items() if w.isalpha() and w.isascii() and w.islower()}
        self.lex = lex
        self.cache: dict[str, str] = {}

    def _tiers(self, w: str):
        """Candidate spellings, likeliest kind of slip first."""
        splits = [(w[:i], w[i:]) for i in range(len(w) + 1)]
        yield [a + b[1] + b[0] + b[2:] for a, b in splits if len(b) > 1]  # swapped letters
        if len(w) < 4:
            return
        yield ([a + c + b for a, b in splits for c in self.LETTERS]       # a letter missing
               + [a + b[1:] for a, b in splits if len(b) > 1 and b[0] == b[1]])  # or doubled
        yield [a + b[1:] for a, b in splits if b]                          # a letter too many
        yield [a + c + b[1:] for a, b in splits if b for c in self.LETTERS]  # a wrong letter

    def known(self, w: str) -> bool:
        """A word of the vocabulary or of the lists, or one of them inflected
        ("oiled", "stopped", "tried", "brighter")."""
        if w in self.vocab or w in _KNOWN or self.lex is not None and self.lex.knows(w):
            return True
        for suf in ("ing", "ed", "es", "s", "er", "est", "ly"):
            stem = w[: -len(suf)]
            if w.endswith(suf) and len(stem) >= 3:
                for cand in (stem, stem + "e", stem[:-1] if stem[-1] == stem[-2] else "",
                             stem[:-1] + "y" if stem.endswith("i") else ""):
                    if cand and (cand in self.vocab or cand in _KNOWN):
                        return True
        return False

    def correct(self, w: str) -> str:
        if len(w) < 3 or not w.isalpha() or not w.isascii() or self.known(w):
            return w
        hit = self.cache.get(w)
        if hit is None:
            hit = w
            for n, tier in enumerate(self._tiers(w)):
                # a slip rarely touches the first letter, and a letter too
                # many or a wrong one leaves the last in place too ("oiled"
                # is not "boiled", "compost" not "compose")
                found = [(self.vocab[e], e) for e in tier if e in self.vocab
                         and (n == 0 or e[0] == w[0] and (n == 1 or e[-1] == w[-1]))]
                if found:
                    hit = min(found)[1]
                    # of two swaps, the one that keeps both ends ("chian":
                    # chain, not china) unless the other is far commoner
                    # ("fien": fine, not fein)
                    ends = [f for f in found if f[1][0] == w[0] and f[1][-1] == w[-1]]
                    if n == 0 and ends and min(ends)[0] < 5 * min(found)[0]:
                        hit = min(ends)[1]
                    break
            if len(self.cache) > 50000:
                self.cache.clear()
            self.cache[w] = hit
        return hit


def clean_question(text: str, speller: Speller | None = None) -> str:
    """The question as the dense model should see it."""
    t = _fold(text).strip()
    prev = None
    while prev != t:
        prev = t
        t = _FILLERS.sub("", t).strip()
    t = _TAIL_FILLERS.sub("", t).strip()
    # "I need to pay my landlord; how do I ...?": the question is the last clause
    parts = re.split(r"(?<=[;:.!])\s+", t)
    if len(parts) > 1 and parts[-1].rstrip().endswith("?"):
        t = parts[-1]
    t = expand(t)
    if speller is not None:
        t = re.sub(r"[a-z]+", lambda m: speller.correct(m.group(0)), t)
    t = re.sub(r"\s+", " ", t).strip()
    return t or _fold(text).strip().lower()


# --------------------------------------------------------------------------
# The vector




def _slots(family: str, key: str) -> list[tuple[int, float]]:
    """The (index, value) pairs of ``key``'s unit vector in ``family``'s block.

    Every slot of the block carries +-1/sqrt(FAMILY_SLOTS), the signs drawn
    from a hash of the key: two different keys have a dot product of about
    0, within +-0.0625 (one standard deviation) for 256 slots.
    """
    h = hashlib.blake2b(("%s|%s" % (family, key)).encode("utf-8"), digest_size=FAMILY_SLOTS // 8).digest()
    bits = int.from_bytes(h, "little")
    base = 1 + len(FAMILY_WEIGHTS) + list(FAMILY_WEIGHTS).index(family) * FAMILY_SLOTS
    r = 1.0 / math.sqrt(FAMILY_SLOTS)
    return [(base + k, r if bits >> k & 1 else -r) for k in range(FAMILY_SLOTS)]


def block_terms(terms: dict[str, frozenset]) -> dict[str, frozenset]:
    """The decisive terms by block: the four families of "terms" as one set
    (each term tagged with its family), the others as they are."""
    out = {k: terms.get(k, frozenset()) for k in FAMILY_WEIGHTS if k != "terms"}
    out["terms"] = frozenset("%s:%s" % (f, t) for f in TERM_FAMILIES for t in terms.get(f, ()))
    return out


def family_part(family: str, terms: frozenset) -> dict[int, float]:
    """One block's unit vector, as {index: value} over the signature part.

    polarity: one slot, + without negation and - with it (dot product +1 or -1).
    terms: a "nothing found" slot plus the slots of the whole set of terms,
    so two different sets share nothing but that slot.  antonyms and order:
    the "nothing found" slot plus, for each class named, its slots signed by
    the pole, the classes of a question weighing one term together; the
    other pole of the same class is the negative.
    """
    null = 1 + list(FAMILY_WEIGHTS).index(family)
    if family == "polarity":
        return {null: -1.0 if "neg" in terms else 1.0}
    out = {null: NULL_WEIGHT[family]}
    r = 1.0
    if family in ("order", "antonyms"):
        keys = [(t[:-2], 1.0 if t.endswith("+1") else -1.0) for t in terms]
        if keys:
            r /= math.sqrt(len(keys))
    else:
        keys = [("\x1f".join(sorted(terms)), 1.0)] if terms else []
    for key, pole in keys:
        for idx, v in _slots(family, key):
            out[idx] = out.get(idx, 0.0) + r * v * pole
    n = math.sqrt(sum(v * v for v in out.values())) or 1.0
    return {k: v / n for k, v in out.items()}


def question_vector(dense: list[float], text: str, lex=None, vocab=None) -> list[float]:
    """The reuse-aware vector of a question.

    ``dense``: the dense vector (unit length) of the cleaned, emphasized
    question; ``text``: the cleaned question; ``lex``, ``vocab``: as for
    decisive_terms.
    """
    a = math.sqrt(W_DENSE)
    return [a * x for x in dense] + _tail(decisive_terms(text, lex, vocab))


def passage_vector(dense: list[float]) -> list[float]:
    """A document passage: its dense vector, scaled, and the rest of its
    length on the constant slot (see routing_map)."""
    tail = [0.0] * TAIL_DIM
    tail[0] = PASSAGE_CONST
    return [PASSAGE_DENSE * x for x in _unit(list(dense))] + tail


def _tail(terms: dict[str, frozenset]) -> list[float]:
    tail = [0.0] * TAIL_DIM
    tail[0] = math.sqrt(W_CONST)
    for fam, ts in block_terms(terms).items():
        s = math.sqrt(FAMILY_WEIGHTS[fam])
        for idx, v in family_part(fam, ts).items():
            tail[idx] += s * v
    return tail


def _unit(v: list[float]) -> list[float]:
    n = math.sqrt(math.fsum(x * x for x in v)) or 1.0
    return [x / n for x in v]


def unit(v) -> list[float]:
    return _unit([float(x) for x in v])


def _space_version() -> str:
    """Version of the space: the rules' generation and a digest of every
    weight and word list, so that vectors of two versions are never mixed."""
    parts = [W_DENSE, sorted(FAMILY_WEIGHTS.items()), sorted(NULL_WEIGHT.items()), TERM_FAMILIES, FAMILY_SLOTS,
             PASSAGE_DENSE, EMPHASIS, sorted(_LEXICON_SKIP), _NEG_PREFIXES, sorted(_NOUN_BEFORE),
             sorted(OPPOSITES.items()), sorted(ENTITIES.items()), sorted(NEGATORS), sorted(NEGATIVE_WORDS),
             sorted(_UNITS.items()), sorted(_SCOPE_WORDS.items()), sorted(_ORDER_WORDS.items()),
             sorted(_NUMBER_WORDS.items()), sorted(_STOP), QUESTION_MAX_WORDS]
    return "3." + hashlib.blake2b(repr(parts).encode(), digest_size=4).hexdigest()


SPACE_VERSION = _space_version()

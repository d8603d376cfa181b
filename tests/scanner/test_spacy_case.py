"""The spaCy component's case policy (config "case", the Tagger's default)
and its one span per occurrence for a name on several rows."""
import pytest

spacy = pytest.importorskip("spacy", reason="spaCy is not installed here (pip install skorvel[spacy]; "
                                            "the default python3's test venv has it)")
from skorvel_scan import defaults  # noqa: E402
import skorvel_scan.spacy_component  # noqa: E402,F401  (registers the factory)

PLACES = [("Of", {"id": "TR-of", "label": "GPE"}), ("Cambridge", {"id": "UK", "label": "GPE"}),
          ("Cambridge", {"id": "MA", "label": "CITY"}), ("Cambridge", {"id": "ON"}),
          ("climate change", {"id": "Q125928", "label": "TOPIC"})]
TEXT = "Of course, most of CAMBRIDGE and cambridge talk of Climate Change."


def pipeline(entities=PLACES, **config):
    nlp = spacy.blank("en")
    nlp.add_pipe("skorvel_entities", config=config).set_entities(entities)
    return nlp


@pytest.mark.parametrize("config, found", [
    ({}, [("Of", "TR-of"), ("CAMBRIDGE", "UK"), ("Climate Change", "Q125928")]),
    ({"case": "exact"}, [("Of", "TR-of")]),
    ({"case": "ignore"}, [("Of", "TR-of"), ("of", "TR-of"), ("CAMBRIDGE", "UK"), ("cambridge", "UK"),
                          ("of", "TR-of"), ("Climate Change", "Q125928")]),
])
def test_the_policy_and_one_span_per_occurrence_with_the_first_rows_id(config, found):
    doc = pipeline(write_ents=True, **config)(TEXT)
    assert [(s.text, s.id_) for s in doc.spans["skorvel"]] == found
    assert [(e.text, e.id_, e.label_) for e in doc.ents] == [
        (text, ident, dict((p["id"], p.get("label", "ENTITY")) for _, p in PLACES)[ident])
        for text, ident in found]


def test_the_default_config_is_the_taggers_and_a_saved_policy_must_match(tmp_path):
    nlp = spacy.blank("en")
    component = nlp.add_pipe("skorvel_entities")
    assert (component.normalise, component.case) == (defaults.NORMALISE, defaults.CASE)
    nlp = pipeline(case="exact")
    nlp.to_disk(str(tmp_path / "nlp"))
    again = spacy.load(str(tmp_path / "nlp"))
    doc = again(TEXT)
    assert [s.text for s in doc.spans["skorvel"]] == ["Of"]
    bare = spacy.blank("en")
    bare.add_pipe("skorvel_entities", config={"case": "smart"})
    with pytest.raises(ValueError, match="built with case policy 'exact'"):
        bare.get_pipe("skorvel_entities").from_bytes(nlp.get_pipe("skorvel_entities").to_bytes())


@pytest.mark.parametrize("case, found", [
    ("smart", ["MCDONALD'S", "McDonald's"]), ("exact", ["McDonald's"]),
    ("ignore", ["MCDONALD'S", "mcdonald's", "McDonald's"])])
def test_entities_cut_by_the_tokenizer_are_compared_letter_for_letter(case, found):
    # Keyed as "McDonald 's": the policy lines up the letters, not the cuts.
    nlp = pipeline([("McDonald's", {"id": "Q38076"})], normalise="none", tokenize_entities=True,
                   case=case)
    doc = nlp("MCDONALD'S and mcdonald's and McDonald's.")
    assert [s.text for s in doc.spans["skorvel"]] == found

-- Fills the catalogue tables (schema.sql) with deterministic synthetic data inside the server:
-- `SET kv.scale = 'N'` first for N leads filed over the six years before `kv.today` (a day key,
-- default 2026-11-20). Daily filings come on top when `kv.daily_from` and `kv.daily_to` name a
-- range of days: N / 500 leads (at least 3) for each day, numbered from `kv.daily_origin`, so a
-- day's filings are the same whichever run adds them. `SET kv.base = 'off'` adds only those
-- daily filings to an existing catalogue. Every value derives from hashes of row ids, so the
-- same settings always give the same catalogue. Cases are criminal, traffic, non-traffic, civil
-- and landlord/tenant, spread unevenly over 30 counties with 5 courts and a judge each.
SET synchronous_commit = off;
SET work_mem = '256MB';
SET client_min_messages = warning;

-- A non-negative pseudo-random number for (id, salt), and a pick from a list by it.
CREATE FUNCTION pg_temp.h(i bigint, salt int) RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT (hashint8(i * 1000003 + salt)::bigint & 2147483647) $$;
CREATE FUNCTION pg_temp.pick(a text[], i bigint, salt int) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT a[1 + (hashint8(i * 1000003 + salt)::bigint & 2147483647) % cardinality(a)] $$;
CREATE FUNCTION pg_temp.day(d date) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT to_char(d, 'YYYY-MM-DD') $$;
-- A kv.* setting, or its default when it is not set.
CREATE FUNCTION pg_temp.setting(name text, fallback text) RETURNS text LANGUAGE sql STABLE
  AS $$ SELECT coalesce(nullif(current_setting(name, true), ''), fallback) $$;
CREATE FUNCTION pg_temp.today() RETURNS date LANGUAGE sql STABLE
  AS $$ SELECT pg_temp.setting('kv.today', '2026-11-20')::date $$;
CREATE FUNCTION pg_temp.base() RETURNS boolean LANGUAGE sql STABLE
  AS $$ SELECT pg_temp.setting('kv.base', 'on') <> 'off' $$;
CREATE FUNCTION pg_temp.daily_size() RETURNS int LANGUAGE sql STABLE
  AS $$ SELECT greatest(3, current_setting('kv.scale')::int / 500) $$;

CREATE FUNCTION pg_temp.given_names() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'James','Mary','Robert','Patricia','John','Jennifer','Michael','Linda','David','Elizabeth','William','Barbara',
  'Richard','Susan','Joseph','Jessica','Thomas','Sarah','Christopher','Karen','Charles','Lisa','Daniel','Nancy',
  'Matthew','Betty','Anthony','Sandra','Mark','Margaret','Donald','Ashley','Steven','Kimberly','Andrew','Emily',
  'Paul','Donna','Joshua','Michelle','Kenneth','Carol','Kevin','Amanda','Brian','Melissa','George','Deborah',
  'Timothy','Stephanie','Ronald','Dorothy','Jason','Rebecca','Edward','Sharon','Jeffrey','Laura','Ryan','Cynthia',
  'Jacob','Amy','Gary','Kathleen','Nicholas','Angela','Eric','Shirley','Jonathan','Brenda','Stephen','Emma',
  'Larry','Anna','Justin','Pamela','Scott','Nicole','Brandon','Samantha','Benjamin','Katherine','Samuel','Christine',
  'Gregory','Helen','Alexander','Debra','Patrick','Rachel','Frank','Carolyn','Raymond','Janet','Jack','Maria',
  'Dennis','Olivia','Jerry','Heather','Tyler','Diane','Aaron','Julie','Jose','Joyce','Adam','Victoria','Nathan',
  'Lauren','Henry','Kelly','Zachary','Christina','Douglas','Ruth','Peter','Joan','Kyle','Virginia','Noah','Judith',
  'Ethan','Evelyn','Jeremy','Hannah','Walter','Andrea','Christian','Megan','Keith','Cheryl','Roger','Jacqueline',
  'Terry','Madison','Austin','Teresa','Sean','Abigail','Gerald','Sophia','Carl','Martha','Harold','Sara','Dylan',
  'Gloria','Arthur','Janice','Lawrence','Kathryn','Jordan','Ann','Jesse','Isabella','Bryan','Judy','Billy','Charlotte',
  'Bruce','Julia','Gabriel','Grace','Joe','Amber','Logan','Alice','Alan','Jean','Juan','Denise','Albert','Frances',
  'Willie','Danielle','Elijah','Marilyn','Wayne','Natalie','Randy','Beverly','Vincent','Diana','Mason','Brittany',
  'Roy','Theresa','Ralph','Kayla','Bobby','Alexis','Russell','Doris','Bradley','Lori','Philip','Tiffany'] $$;
CREATE FUNCTION pg_temp.surnames() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Smith','Johnson','Williams','Brown','Jones','Garcia','Miller','Davis','Rodriguez','Martinez','Hernandez','Lopez',
  'Gonzalez','Wilson','Anderson','Thomas','Taylor','Moore','Jackson','Martin','Lee','Perez','Thompson','White',
  'Harris','Sanchez','Clark','Ramirez','Lewis','Robinson','Walker','Young','Allen','King','Wright','Scott','Torres',
  'Nguyen','Hill','Flores','Green','Adams','Nelson','Baker','Hall','Rivera','Campbell','Mitchell','Carter','Roberts',
  'Gomez','Phillips','Evans','Turner','Diaz','Parker','Cruz','Edwards','Collins','Reyes','Stewart','Morris','Morales',
  'Murphy','Cook','Rogers','Gutierrez','Ortiz','Morgan','Cooper','Peterson','Bailey','Reed','Kelly','Howard','Ramos',
  'Kim','Cox','Ward','Richardson','Watson','Brooks','Chavez','Wood','James','Bennett','Gray','Mendoza','Ruiz','Hughes',
  'Price','Alvarez','Castillo','Sanders','Patel','Myers','Long','Ross','Foster','Jimenez','Powell','Jenkins','Perry',
  'Russell','Sullivan','Bell','Coleman','Butler','Henderson','Barnes','Gonzales','Fisher','Vasquez','Simmons',
  'Romero','Jordan','Patterson','Alexander','Hamilton','Graham','Reynolds','Griffin','Wallace','Moreno','West',
  'Cole','Hayes','Bryant','Herrera','Gibson','Ellis','Tran','Medina','Aguilar','Stevens','Murray','Ford','Castro',
  'Marshall','Owens','Harrison','Fernandez','McDonald','Woods','Washington','Kennedy','Wells','Vargas','Henry',
  'Chen','Freeman','Webb','Tucker','Guzman','Burns','Crawford','Olson','Simpson','Porter','Hunter','Gordon','Mendez',
  'Silva','Shaw','Snyder','Mason','Dixon','Munoz','Hunt','Hicks','Holmes','Palmer','Wagner','Black','Robertson',
  'Boyd','Rose','Stone','Salazar','Fox','Warren','Mills','Meyer','Rice','Schmidt','Garza','Daniels','Ferguson',
  'Nichols','Stephens','Soto','Weaver','Ryan','Gardner','Payne','Grant','Dunn','Kelley','Spencer','Hawkins','O''Brien',
  'Arnold','Pierce','Vazquez','Hansen','Peters','Santos','Hart','Bradley','Knight','Elliott','Cunningham','Duncan',
  'Armstrong','Hudson','Carroll','Lane','Riley','Andrews','Alvarado','Ray','Delgado','Berry','Perkins','Hoffman',
  'Johnston','Matthews','Pena','Richards','Contreras','Willis','Carpenter','Lawrence','Sandoval','Kowalski','Nowak',
  'Schneider','Zimmerman','Yoder','Stoltzfus','Hershberger','Müller','Nuñez'] $$;
CREATE FUNCTION pg_temp.counties() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Allegheny','Philadelphia','Montgomery','Bucks','Delaware','Lancaster','Chester','York','Berks','Lehigh',
  'Westmoreland','Luzerne','Northampton','Dauphin','Cumberland','Erie','Lackawanna','Washington','Butler','Beaver',
  'Centre','Franklin','Schuylkill','Monroe','Lebanon','Cambria','Blair','Fayette','Mercer','Lycoming'] $$;
CREATE FUNCTION pg_temp.townships() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Abington','Bensalem','Cheltenham','Lower Merion','Upper Darby','Haverford','Hempfield','Manheim','Penn',
  'Springfield','Warminster','Middletown','Lower Paxton','Derry','Hampden','Silver Spring','Lower Macungie',
  'Whitehall','Bethlehem','Palmer','Cranberry','Ross','Shaler','Mount Lebanon','Bethel Park','Plum','Millcreek',
  'Harborcreek','Ferguson','College','Patton','Spring','Exeter','Cumru','Muhlenberg','Manchester','Dover',
  'Springettsbury','West Goshen','Tredyffrin','Uwchlan','East Whiteland','Lower Providence','Horsham','Falls',
  'Northampton','Middle Smithfield','Stroud','North Lebanon','Richland','Logan','Unity','Peters','Canonsburg'] $$;
CREATE FUNCTION pg_temp.cities() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Pittsburgh','Philadelphia','Allentown','Erie','Reading','Scranton','Bethlehem','Lancaster','Harrisburg',
  'Altoona','York','State College','Wilkes-Barre','Norristown','Chester','Williamsport','Easton','Lebanon',
  'Hazleton','New Castle','Johnstown','McKeesport','Hermitage','Greensburg','Pottsville','Sharon','Butler',
  'Washington','Meadville','New Kensington','Carlisle','Chambersburg','Pottstown','Bloomsburg','Lock Haven'] $$;
CREATE FUNCTION pg_temp.streets() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Main','Oak','Maple','Cedar','Pine','Elm','Walnut','Chestnut','Spruce','Market','Church','High','Park',
  'Washington','Lincoln','Franklin','Jefferson','Liberty','Ridge','Hill','Mill','Spring','Water','Locust',
  'Cherry','Penn','Union','Center','Broad','Front','Second','Third','Fourth','Fifth','Sixth','Grant'] $$;
CREATE FUNCTION pg_temp.organizations() RETURNS text[] LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[
  'Midland Credit Management Inc','Portfolio Recovery Associates LLC','LVNV Funding LLC','Cavalry SPV I LLC',
  'Capital One Bank (USA) N.A.','Discover Bank','Citibank N.A.','Synchrony Bank','Jefferson Capital Systems LLC',
  'Riverside Gardens Apartments LP','Oakwood Terrace Associates','Maple Court Properties LLC',
  'Keystone Housing Authority','Lakeview Manor Realty','Greenbriar Village LP','Penn Valley Rentals LLC',
  'Summit Ridge Management','Westgate Commons LLC','Crestview Property Group','Allied Medical Billing Inc',
  'St. Luke''s University Health Network','Geisinger Medical Center','TD Bank N.A.','Wells Fargo Bank N.A.'] $$;

-- Statutes by kind: criminal (CR), traffic (TR) and non-traffic summary (NT).
CREATE TEMP TABLE kv_statute (id integer, kind text, kind_idx integer, full_code text, description text,
                              grade text, severity_rank integer, is_felony boolean);
INSERT INTO kv_statute
SELECT row_number() OVER ()::integer, kind,
       (row_number() OVER (PARTITION BY kind ORDER BY ord) - 1)::integer, code, descr, grade, rank, felony
FROM (VALUES
  (1, 'CR', '18 § 2701 §§ A1', 'Simple Assault', 'M2', 40, false),
  (2, 'CR', '18 § 2702 §§ A1', 'Aggravated Assault', 'F1', 90, true),
  (3, 'CR', '18 § 2705', 'Recklessly Endangering Another Person', 'M2', 38, false),
  (4, 'CR', '18 § 2709 §§ A1', 'Harassment - Subject Other to Physical Contact', 'S', 10, false),
  (5, 'CR', '18 § 3502 §§ A1', 'Burglary - Overnight Accommodations, Person Present', 'F1', 85, true),
  (6, 'CR', '18 § 3503 §§ A1I', 'Criminal Trespass - Enter Structure', 'F3', 55, true),
  (7, 'CR', '18 § 3921 §§ A', 'Theft By Unlawful Taking - Movable Property', 'M1', 45, false),
  (8, 'CR', '18 § 3925 §§ A', 'Receiving Stolen Property', 'M1', 44, false),
  (9, 'CR', '18 § 3929 §§ A1', 'Retail Theft - Take Merchandise', 'M2', 30, false),
  (10, 'CR', '18 § 3304 §§ A5', 'Criminal Mischief - Damage Property', 'M3', 25, false),
  (11, 'CR', '18 § 4101 §§ A1', 'Forgery - Alter Writing', 'F2', 60, true),
  (12, 'CR', '18 § 5503 §§ A1', 'Disorderly Conduct Engage In Fighting', 'M3', 20, false),
  (13, 'CR', '18 § 5104', 'Resisting Arrest/Other Law Enforcement', 'M2', 35, false),
  (14, 'CR', '18 § 6106 §§ A1', 'Firearms Not To Be Carried Without License', 'F3', 65, true),
  (15, 'CR', '35 § 780-113 §§ A16', 'Intentional Possession of a Controlled Substance', 'M', 32, false),
  (16, 'CR', '35 § 780-113 §§ A30', 'Manufacture, Delivery, or Possession With Intent', 'F', 80, true),
  (17, 'CR', '35 § 780-113 §§ A32', 'Use/Possession of Drug Paraphernalia', 'M', 15, false),
  (18, 'CR', '75 § 3802 §§ A1', 'DUI: Gen Imp/Inc of Driving Safely - 1st Off', 'M', 42, false),
  (19, 'CR', '75 § 3802 §§ C', 'DUI: Highest Rte of Alc (BAC .16+) 1st Off', 'M', 50, false),
  (20, 'CR', '75 § 1543 §§ B1', 'Drive While Oper Priv Susp Or Revoked - DUI Related', 'S', 22, false),
  (21, 'TR', '75 § 3362 §§ A1-26', 'Exceeding Maximum Speed Limits', 'S', 5, false),
  (22, 'TR', '75 § 3112 §§ A3I', 'Traffic-Control Signals - Steady Red Indication', 'S', 6, false),
  (23, 'TR', '75 § 1501 §§ A', 'Drivers Required To Be Licensed', 'S', 7, false),
  (24, 'TR', '75 § 1786 §§ F', 'Required Financial Responsibility', 'S', 8, false),
  (25, 'TR', '75 § 1301 §§ A', 'Driving Unregistered Vehicle', 'S', 5, false),
  (26, 'TR', '75 § 3309 §§ 1', 'Driving On Roadways Laned For Traffic', 'S', 4, false),
  (27, 'TR', '75 § 3323 §§ B', 'Stop Signs And Yield Signs', 'S', 4, false),
  (28, 'TR', '75 § 4703 §§ A', 'Operation Of Vehicle Without Official Certificate Of Inspection', 'S', 3, false),
  (29, 'TR', '75 § 3714 §§ A', 'Careless Driving', 'S', 6, false),
  (30, 'TR', '75 § 3316 §§ A', 'Prohibition Against Using Interactive Wireless Device', 'S', 4, false),
  (31, 'NT', '18 § 6308 §§ A', 'Purchase, Consumption, Possession Or Transportation Of Liquor', 'S', 6, false),
  (32, 'NT', '18 § 5505', 'Public Drunkenness And Similar Misconduct', 'S', 7, false),
  (33, 'NT', '18 § 6305 §§ A1', 'Sale of Tobacco Products to Minors', 'S', 3, false),
  (34, 'NT', '18 § 7503.1', 'Loitering And Prowling At Night Time', 'S', 5, false),
  (35, 'NT', '18 § 5511 §§ C1', 'Cruelty to Animals', 'S', 9, false),
  (36, 'NT', '18 § 6501 §§ A1', 'Scattering Rubbish Upon Land Or Stream', 'S', 2, false),
  (37, 'NT', '18 § 4120 §§ A', 'Identity Theft Summary Offense', 'S', 8, false),
  (38, 'NT', '34 § 2711 §§ A3', 'Unlawful Taking Of Game', 'S', 4, false)
) AS s(ord, kind, code, descr, grade, rank, felony);

INSERT INTO statutes (id, full_code, description, severity_rank, is_felony)
SELECT id, full_code, description, severity_rank, is_felony FROM kv_statute WHERE pg_temp.base();

-- Courts: per county the court of common pleas (k = 0) and four magisterial district courts;
-- each court has one judge with the court's id.
CREATE TEMP TABLE kv_court AS
SELECT (c.idx + 1) * 10 + k AS id, c.idx AS county_idx, c.name AS county, k,
       CASE WHEN k = 0 THEN c.name || ' County Court of Common Pleas'
            ELSE 'Magisterial District Court ' || lpad((c.idx + 1)::text, 2, '0') || '-' || k || '-0' || (1 + c.idx % 7)
       END AS office,
       lpad((c.idx + 1)::text, 2, '0') AS code
FROM (SELECT ordinality::int - 1 AS idx, name FROM unnest(pg_temp.counties()) WITH ORDINALITY AS t(name)) c
CROSS JOIN generate_series(0, 4) AS k;

INSERT INTO judges (id, honorific_prefix, given_name, first_initial, middle_name, middle_initials, surname, generational_suffix)
SELECT id,
       CASE WHEN pg_temp.h(id, 201) % 10 < 8 THEN 'Hon.' END,
       CASE WHEN pg_temp.h(id, 202) % 10 < 8 THEN pg_temp.pick(pg_temp.given_names(), id, 203) END,
       left(pg_temp.pick(pg_temp.given_names(), id, 203), 1) || '.',
       CASE WHEN pg_temp.h(id, 204) % 10 < 3 THEN pg_temp.pick(pg_temp.given_names(), id, 205) END,
       CASE WHEN pg_temp.h(id, 206) % 10 < 3 THEN chr(65 + (pg_temp.h(id, 207) % 26)::int) || '.' END,
       pg_temp.pick(pg_temp.surnames(), id, 208),
       CASE WHEN pg_temp.h(id, 209) % 20 = 0 THEN 'Jr.' END
FROM kv_court
WHERE pg_temp.base();

-- One row per lead with every choice the other tables need.
CREATE TEMP TABLE kv_base AS
SELECT g AS id, t.case_type, t.type_code, c.id AS court_id, c.county, c.office, c.code AS county_code, c.k,
       fd.filing_day, fd.year, pick.first_of_day,
       -- The person id of a case's plaintiff: after the defendants of the base catalogue, and
       -- far above every lead id for the daily filings.
       CASE WHEN g <= current_setting('kv.scale')::int
            THEN current_setting('kv.scale')::int + g ELSE 1000000000 + g END AS plaintiff_id,
       CASE WHEN t.case_type IN ('Criminal') THEN 1 + (pg_temp.h(g, 5) % 4)::int
            WHEN t.case_type = 'Traffic' THEN 1 + (pg_temp.h(g, 5) % 2)::int
            WHEN t.case_type = 'Non-Traffic' THEN 1
            ELSE 0 END AS n_charges,
       CASE WHEN t.case_type IN ('Civil', 'Landlord/Tenant') THEN 1 + (pg_temp.h(g, 6) % 2)::int
            ELSE 1 + (pg_temp.h(g, 6) % 3)::int END AS n_events,
       2 + (pg_temp.h(g, 7) % 4)::int AS n_docket
FROM (
  SELECT n AS g, pg_temp.today() - 2180 + (pg_temp.h(n, 3) % 2180)::int AS filing_day, false AS first_of_day
  FROM generate_series(1, CASE WHEN pg_temp.base() THEN current_setting('kv.scale')::int ELSE 0 END) AS n
  UNION ALL
  -- Daily filings: ids after the base catalogue's plaintiffs (2N), one block per day whose
  -- first lead is an active criminal case, as the explorer shows by default.
  SELECT 2 * current_setting('kv.scale')::int + 1
           + (d.day - pg_temp.setting('kv.daily_origin', pg_temp.setting('kv.daily_from', '2000-01-01'))::date)
             * pg_temp.daily_size() + j,
         d.day, j = 0
  FROM (SELECT day::date AS day
        FROM generate_series(pg_temp.setting('kv.daily_from', '2000-01-02')::date,
                             pg_temp.setting('kv.daily_to', '2000-01-01')::date, interval '1 day') AS day) d
  CROSS JOIN generate_series(0, pg_temp.daily_size() - 1) AS j
) AS pick(g, filing_day, first_of_day)
CROSS JOIN LATERAL (
  SELECT CASE WHEN s < 35 THEN 'Criminal' WHEN s < 60 THEN 'Traffic' WHEN s < 70 THEN 'Non-Traffic'
              WHEN s < 88 THEN 'Civil' ELSE 'Landlord/Tenant' END AS case_type,
         CASE WHEN s < 35 THEN 'CR' WHEN s < 60 THEN 'TR' WHEN s < 70 THEN 'NT'
              WHEN s < 88 THEN 'CV' ELSE 'LT' END AS type_code
  FROM (SELECT CASE WHEN pick.first_of_day THEN 0 ELSE pg_temp.h(g, 1) % 100 END AS s) x) t
CROSS JOIN LATERAL (SELECT pick.filing_day, extract(year FROM pick.filing_day)::int AS year) fd
JOIN kv_court c
  ON c.county_idx = floor(30 * power((pg_temp.h(g, 2) % 100000) / 100000.0, 1.8))::int
 AND c.k = CASE WHEN t.case_type = 'Criminal' THEN (pg_temp.h(g, 4) % 5)::int ELSE 1 + (pg_temp.h(g, 4) % 4)::int END;

-- The statute of each charge: by kind, then by hash; about 1 in 200 charges has none.
CREATE TEMP TABLE kv_charge AS
SELECT b.id AS lead_id, s AS seq, b.id * 8 + s AS charge_id, b.filing_day, b.case_type,
       CASE WHEN pg_temp.h(b.id * 8 + s, 31) % 200 = 0 THEN NULL ELSE st.id END AS statute_id,
       st.description, st.grade, st.is_felony
FROM kv_base b
CROSS JOIN generate_series(1, b.n_charges) AS s
JOIN kv_statute st
  ON st.kind = b.type_code
 AND st.kind_idx = pg_temp.h(b.id * 8 + s, 30) % CASE b.type_code WHEN 'CR' THEN 20 WHEN 'TR' THEN 10 ELSE 8 END;

INSERT INTO persons
SELECT b.id,
       pg_temp.pick(pg_temp.given_names(), b.id, 10),
       CASE WHEN pg_temp.h(b.id, 12) % 10 < 6 THEN pg_temp.pick(pg_temp.given_names(), b.id, 13) END,
       pg_temp.pick(pg_temp.surnames(), b.id, 11),
       CASE WHEN pg_temp.h(b.id, 14) % 25 = 0 THEN pg_temp.pick(ARRAY['Jr.', 'Sr.', 'II', 'III'], b.id, 15) END,
       false,
       e.phone, e.email,
       pg_temp.pick(ARRAY['Male', 'Female'], b.id, 16),
       pg_temp.pick(ARRAY['White', 'White', 'White', 'Black', 'Black', 'Asian', 'Unknown/Unreported', 'Bi-Racial'], b.id, 17),
       e.street, e.city, e.state, e.zip,
       CASE WHEN v.ok THEN upper(e.street) END, CASE WHEN v.ok THEN upper(e.city) END,
       CASE WHEN v.ok THEN e.state END, CASE WHEN v.ok THEN e.zip END,
       CASE WHEN v.ok THEN lpad((pg_temp.h(b.id, 24) % 10000)::text, 4, '0') END,
       CASE WHEN v.ok THEN true WHEN e.street IS NOT NULL THEN false END,
       CASE WHEN v.ok THEN pg_temp.h(b.id, 25) % 10 <> 0 END,
       CASE WHEN v.ok THEN CASE WHEN pg_temp.h(b.id, 25) % 10 <> 0 THEN 'Deliverable' ELSE 'Undeliverable' END END,
       dk.city, 'PA', dk.zip
FROM kv_base b
CROSS JOIN LATERAL (SELECT pg_temp.pick(pg_temp.cities(), b.id, 18) AS city,
                           (15001 + pg_temp.h(b.id, 19) % 4000)::text AS zip) dk
CROSS JOIN LATERAL (
  SELECT CASE WHEN en THEN '(' || (215 + pg_temp.h(b.id, 20) % 600) || ') 555-' || lpad((pg_temp.h(b.id, 21) % 10000)::text, 4, '0') END AS phone,
         CASE WHEN en THEN lower(pg_temp.pick(pg_temp.given_names(), b.id, 10) || '.' ||
                                 replace(pg_temp.pick(pg_temp.surnames(), b.id, 11), '''', '')) ||
                           (b.id % 100) || '@example.com' END AS email,
         CASE WHEN en THEN (1 + pg_temp.h(b.id, 22) % 2999) || ' ' || pg_temp.pick(pg_temp.streets(), b.id, 23) || ' ' ||
                           pg_temp.pick(ARRAY['St', 'Ave', 'Rd', 'Ln', 'Dr', 'Ct'], b.id, 26) END AS street,
         CASE WHEN en THEN dk.city END AS city, CASE WHEN en THEN 'PA' END AS state, CASE WHEN en THEN dk.zip END AS zip
  FROM (SELECT pg_temp.h(b.id, 27) % 10 < 3 AS en) x) e
CROSS JOIN LATERAL (SELECT e.street IS NOT NULL AND pg_temp.h(b.id, 28) % 3 < 2 AS ok) v;

-- Plaintiffs of civil and landlord/tenant cases: mostly organisations.
INSERT INTO persons (id, given_name, surname, is_organization, phone, email, docket_city, docket_state, docket_zip)
SELECT b.plaintiff_id,
       CASE WHEN org THEN pg_temp.pick(pg_temp.organizations(), b.id, 40) ELSE pg_temp.pick(pg_temp.given_names(), b.id, 41) END,
       CASE WHEN org THEN NULL ELSE pg_temp.pick(pg_temp.surnames(), b.id, 42) END,
       org,
       CASE WHEN pg_temp.h(b.id, 43) % 2 = 0 THEN '(800) 555-' || lpad((pg_temp.h(b.id, 44) % 10000)::text, 4, '0') END,
       CASE WHEN org AND pg_temp.h(b.id, 45) % 3 = 0 THEN 'legal@example.com' END,
       pg_temp.pick(pg_temp.cities(), b.id, 46), 'PA', (15001 + pg_temp.h(b.id, 47) % 4000)::text
FROM kv_base b
CROSS JOIN LATERAL (SELECT pg_temp.h(b.id, 48) % 10 < 7 AS org) o
WHERE b.type_code IN ('CV', 'LT');

INSERT INTO attorneys (id, name, firm, phone)
SELECT a,
       pg_temp.pick(pg_temp.given_names(), a, 50) || ' ' || pg_temp.pick(pg_temp.surnames(), a, 51) || ', Esq.',
       CASE WHEN pg_temp.h(a, 52) % 5 = 0 THEN 'Public Defender''s Office'
            ELSE pg_temp.pick(pg_temp.surnames(), a, 53) || ' & ' || pg_temp.pick(pg_temp.surnames(), a, 54) || ' LLP' END,
       '(' || (215 + pg_temp.h(a, 55) % 600) || ') 555-' || lpad((pg_temp.h(a, 56) % 10000)::text, 4, '0')
FROM generate_series(1, greatest(20, current_setting('kv.scale')::int / 40)) AS a
WHERE pg_temp.base();

INSERT INTO leads
SELECT b.id,
       CASE WHEN b.k = 0 THEN 'CP-' || b.county_code || '-' || CASE WHEN b.type_code IN ('CV', 'LT') THEN 'CV' ELSE 'CR' END
            ELSE 'MJ-' || b.county_code || b.k || '0' || (1 + b.court_id % 7) || '-' || b.type_code END
         || '-' || lpad(b.id::text, 7, '0') || '-' || b.year,
       CASE WHEN pg_temp.h(b.id, 60) % 50 = 0 THEN 'DNH' END,
       CASE WHEN b.type_code IN ('CV', 'LT')
            THEN coalesce(p.given_name || coalesce(' ' || p.surname, ''), 'Unknown') || ' v. ' || d.given_name || ' ' || d.surname
            ELSE 'Commonwealth v. ' || d.given_name || ' ' || d.surname END,
       b.case_type,
       CASE WHEN b.type_code IN ('CV', 'LT')
            THEN pg_temp.pick(ARRAY['Active', 'Active', 'Closed', 'Judgment Entered', 'Withdrawn', 'Settled'], b.id, 61)
            WHEN b.first_of_day THEN 'Active'
            ELSE pg_temp.pick(ARRAY['Active', 'Active', 'Active', 'Closed', 'Closed', 'Inactive', 'Adjudicated'], b.id, 61) END,
       CASE WHEN pg_temp.h(b.id, 62) % 300 = 0 AND b.id <= current_setting('kv.scale')::int THEN NULL ELSE pg_temp.day(b.filing_day) END,
       b.county, b.office,
       CASE WHEN b.type_code IN ('CR', 'TR', 'NT') THEN 'U' || lpad((pg_temp.h(b.id, 63) % 10000000)::text, 7, '0') || '-' || (b.id % 10) END,
       CASE WHEN b.type_code IN ('CR', 'NT') THEN 'C' || lpad((pg_temp.h(b.id, 64) % 100000000)::text, 8, '0') END,
       CASE WHEN b.type_code = 'CR' THEN b.year || '-' || lpad((pg_temp.h(b.id, 65) % 100000)::text, 5, '0') END,
       d.surname || ', ' || d.given_name,
       pg_temp.day(date '1950-01-01' + (pg_temp.h(b.id, 66) % 18000)::int),
       'https://dockets.example.org/sheet?docket=' || b.id,
       'https://dockets.example.org/summary?docket=' || b.id,
       b.id,
       CASE WHEN b.type_code IN ('CV', 'LT') THEN b.plaintiff_id END,
       b.court_id,
       CASE WHEN pg_temp.h(b.id, 67) % 50 = 0 THEN NULL ELSE b.court_id END,
       CASE WHEN pg_temp.h(b.id, 68) % 10 < 4 THEN 1 + (pg_temp.h(b.id, 69) % greatest(20, current_setting('kv.scale')::int / 40))::int END,
       CASE WHEN b.type_code IN ('CV', 'LT') AND pg_temp.h(b.id, 70) % 10 < 7
            THEN 1 + (pg_temp.h(b.id, 71) % greatest(20, current_setting('kv.scale')::int / 40))::int END,
       CASE b.type_code WHEN 'CV' THEN 'Civil Complaint - Money Judgment'
                        WHEN 'LT' THEN 'Landlord/Tenant Complaint - Possession'
                        ELSE ch.description END,
       b.n_charges,
       CASE b.type_code WHEN 'CV' THEN (50000 + pg_temp.h(b.id, 72) % 2500000)::numeric
                        WHEN 'LT' THEN (80000 + pg_temp.h(b.id, 72) % 600000)::numeric END,
       CASE WHEN b.type_code IN ('CR', 'TR', 'NT') THEN
         CASE pg_temp.h(b.id, 73) % 3
           WHEN 0 THEN 'State Police Troop ' || chr(65 + (pg_temp.h(b.id, 74) % 14)::int)
           WHEN 1 THEN pg_temp.pick(pg_temp.townships(), b.id, 75) || ' Township Police Dept'
           ELSE b.county || ' County Sheriff' END END,
       CASE WHEN pg_temp.h(b.id, 76) % 10 = 0 THEN NULL ELSE pg_temp.pick(pg_temp.townships(), b.id, 75) END,
       pg_temp.day(b.filing_day + 30 * (b.n_events - 1) + (pg_temp.h(b.id * 8 + b.n_events, 80) % 25)::int),
       CASE WHEN pg_temp.h(b.id, 77) % 25 = 0 AND NOT b.first_of_day THEN 'pending' ELSE 'complete' END
FROM kv_base b
JOIN persons d ON d.id = b.id
LEFT JOIN persons p ON p.id = b.plaintiff_id
LEFT JOIN kv_charge ch ON ch.lead_id = b.id AND ch.seq = 1;

INSERT INTO lead_charges
SELECT c.charge_id, c.lead_id, c.seq, c.statute_id,
       CASE WHEN c.statute_id IS NULL THEN NULL
            WHEN pg_temp.h(c.charge_id, 32) % 8 = 0 AND c.grade IN ('F1', 'F2') THEN 'F3'
            WHEN pg_temp.h(c.charge_id, 32) % 8 = 0 AND c.grade IN ('M1', 'M2') THEN 'M3'
            ELSE c.grade END,
       pg_temp.day(c.filing_day - (pg_temp.h(c.charge_id, 33) % 20)::int),
       CASE WHEN c.filing_day < pg_temp.today() - 172 AND pg_temp.h(c.charge_id, 34) % 3 > 0
            THEN pg_temp.pick(ARRAY['Guilty Plea', 'Withdrawn', 'Dismissed', 'Held for Court', 'Nolle Prossed',
                                    'Guilty', 'Not Guilty', 'Proceed to Court'], c.charge_id, 35) END,
       CASE WHEN c.filing_day < pg_temp.today() - 172 AND pg_temp.h(c.charge_id, 34) % 3 > 0
            THEN pg_temp.day(c.filing_day + 45 + (pg_temp.h(c.charge_id, 36) % 120)::int) END,
       c.seq = 1
FROM kv_charge c;

INSERT INTO charges (id, lead_id, description, is_felony)
SELECT c.charge_id, c.lead_id, coalesce(c.description, 'Unknown Charge'), coalesce(c.is_felony AND c.statute_id IS NOT NULL, false)
FROM kv_charge c;

-- Hearings 30 days apart from the filing on; those after kv.today are still to come. About 1
-- lead in 100 also has an undated event.
INSERT INTO calendar_events
SELECT b.id * 8 + e, b.id,
       CASE b.type_code
         WHEN 'CR' THEN (ARRAY['Preliminary Arraignment', 'Preliminary Hearing', 'Formal Arraignment'])[e]
         WHEN 'CV' THEN (ARRAY['Civil Hearing', 'Civil Trial'])[e]
         WHEN 'LT' THEN (ARRAY['Landlord/Tenant Hearing', 'Order for Possession Hearing'])[e]
         ELSE (ARRAY['Summary Trial', 'Summary Appeal Hearing', 'Status Conference'])[e] END,
       pg_temp.day(ev.day),
       pg_temp.pick(ARRAY['08:30 AM', '09:00 AM', '09:30 AM', '10:00 AM', '10:30 AM', '11:00 AM', '01:00 PM',
                          '01:30 PM', '02:00 PM', '03:00 PM'], b.id * 8 + e, 81),
       b.office || ', Courtroom ' || (1 + pg_temp.h(b.id * 8 + e, 82) % 4),
       trim(coalesce(j.honorific_prefix || ' ', '') || coalesce(j.given_name, j.first_initial, '') || ' ' || j.surname),
       CASE WHEN ev.day > pg_temp.today() THEN 'Scheduled'
            ELSE pg_temp.pick(ARRAY['Completed', 'Completed', 'Completed', 'Continued', 'Cancelled'], b.id * 8 + e, 83) END
FROM kv_base b
CROSS JOIN generate_series(1, b.n_events) AS e
CROSS JOIN LATERAL (SELECT b.filing_day + 30 * (e - 1) + (pg_temp.h(b.id * 8 + e, 80) % 25)::int AS day) ev
LEFT JOIN judges j ON j.id = b.court_id;

INSERT INTO calendar_events (id, lead_id, event_type, event_date, event_time, location, status)
SELECT b.id * 8 + 7, b.id, 'Continuance Requested', NULL, NULL, b.office, 'Pending'
FROM kv_base b
WHERE pg_temp.h(b.id, 84) % 100 = 0;

INSERT INTO docket_entries
SELECT b.id * 8 + e, b.id,
       pg_temp.day(b.filing_day + 7 * (e - 1) + (pg_temp.h(b.id * 8 + e, 90) % 5)::int),
       CASE WHEN b.type_code IN ('CV', 'LT')
            THEN (ARRAY['Civil Complaint Filed', 'Service by Certified Mail', 'Hearing Scheduled',
                        'Judgment Entered for Plaintiff', 'Order for Possession Requested'])[e]
            ELSE (ARRAY['Criminal Complaint Filed', 'Preliminary Arraignment Scheduled', 'Bail Set - Unsecured',
                        'Hearing Continued', 'Case Transferred'])[e] END,
       pg_temp.pick(ARRAY['Court', 'Magisterial District Judge', 'Defense Counsel', 'Plaintiff', 'District Attorney'],
                    b.id * 8 + e, 91),
       CASE WHEN pg_temp.h(b.id * 8 + e, 92) % 4 = 0 THEN NULL ELSE d.surname || ', ' || d.given_name END
FROM kv_base b
CROSS JOIN generate_series(1, b.n_docket) AS e
JOIN persons d ON d.id = b.id;

DROP TABLE kv_base, kv_charge, kv_court, kv_statute;

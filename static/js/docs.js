// The API page: the vendored Swagger UI renders /openapi.json from this server. Nothing is
// fetched from elsewhere: the validator badge, which would send the document to an outside service, is off.
window.addEventListener('DOMContentLoaded', () => {
  window.SwaggerUIBundle({
    url: '/openapi.json',
    dom_id: '#swagger-ui',
    deepLinking: true,
    validatorUrl: null,
    tryItOutEnabled: false,
    defaultModelsExpandDepth: 0,
  });
});
